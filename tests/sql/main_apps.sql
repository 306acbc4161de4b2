-- The web database's application table, read by the product lookup of registration and
-- promotion data: the product and the platform of each application and channel ("platform_id"
-- 11 is platform 2, 12 is platform 1, any other 0). The name main.apps is fixed in the
-- service's statement, so every test process on one server shares it: tests that use it hold
-- the ctest resource lock kovo_fixed_names, and a test that changes rows uses pairs of its own.
CREATE DATABASE IF NOT EXISTS main DEFAULT CHARACTER SET utf8mb4;
CREATE TABLE IF NOT EXISTS main.apps (
  app_id BIGINT NOT NULL, channel_id BIGINT NOT NULL, product_id INT NOT NULL DEFAULT 0,
  platform_id INT NOT NULL DEFAULT 0,
  PRIMARY KEY (app_id, channel_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT IGNORE INTO main.apps (app_id, channel_id, product_id, platform_id) VALUES
  (11, 1, 501, 11), (12, 1, 502, 12), (13, 1, 503, 13);
