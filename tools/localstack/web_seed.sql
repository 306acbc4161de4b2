-- The local stack's client package (product 1, app 1, channel 1, version 1.0) and its games.
INSERT INTO defense.game_pkg (id, product_id, app_id, channel_id, version) VALUES (1, 1, 1, 1, '1.0');
INSERT INTO defense.game_list (pkg_id, game_id, name) VALUES (1, 101, '斗地主'), (1, 102, '麻将');
