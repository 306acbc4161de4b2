-- The web database's client packages and their games (defense.game_pkg, defense.game_list).
-- Statements name the tables qualified, so the database name is fixed: tests that use it hold
-- the resource lock kovo_fixed_names.
CREATE DATABASE IF NOT EXISTS defense DEFAULT CHARACTER SET utf8mb4;
CREATE TABLE IF NOT EXISTS defense.game_pkg (
  id INT NOT NULL AUTO_INCREMENT, product_id INT NOT NULL, app_id INT NOT NULL,
  channel_id INT NOT NULL, version VARCHAR(32) NOT NULL DEFAULT '', PRIMARY KEY (id)
);
CREATE TABLE IF NOT EXISTS defense.game_list (
  pkg_id INT NOT NULL, game_id INT NOT NULL, name VARCHAR(64) NOT NULL DEFAULT '',
  KEY idx_pkg (pkg_id)
);
