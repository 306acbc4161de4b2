-- The main database of the user store, loaded into a fresh database per test (tests/sql/fixture.h).
-- Types, keys and defaults are those the service's statements rely on; where its statements
-- leave them open they are chosen to suit the tests. The server runs with lower_case_table_names=1,
-- so tUserTable and tusertable name the same table; column names keep their case.

CREATE TABLE tusertable (
  ID BIGINT UNSIGNED NOT NULL,
  UserName VARCHAR(191) NULL,
  NickName VARCHAR(64) NOT NULL DEFAULT '',
  Password VARBINARY(64) NULL,                       -- registration writes the text '0x0'
  PasswordSec VARBINARY(64) NULL,
  Money BIGINT NOT NULL DEFAULT 0, BankMoney BIGINT NOT NULL DEFAULT 0,
  XZMoney BIGINT NOT NULL DEFAULT 0, Lottery BIGINT NOT NULL DEFAULT 0, Prestige BIGINT NOT NULL DEFAULT 0,
  ClothID INT NOT NULL DEFAULT 0, Sex INT NOT NULL DEFAULT 0, UserType INT NOT NULL DEFAULT 0,
  AvatarID INT NOT NULL DEFAULT 0, UserState INT NOT NULL DEFAULT 0, ChatLimit INT NOT NULL DEFAULT 0,
  TireTime INT NOT NULL DEFAULT 0,
  LastLoginIP BIGINT NULL,                           -- both 32-bit forms occur
  LastLoginOutTime DATETIME NULL,
  AvatarImg VARCHAR(255) NULL,
  VIPValue INT NOT NULL DEFAULT 0,
  devicecode VARCHAR(128) NULL,
  app_id BIGINT NOT NULL DEFAULT 0, channel_id BIGINT NOT NULL DEFAULT 0,
  brand_id INT NOT NULL DEFAULT 0,
  ext1 BIGINT NOT NULL DEFAULT 0, ext2 BIGINT NOT NULL DEFAULT 0,
  ext3 BIGINT NOT NULL DEFAULT 0, ext4 BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID), KEY idx_devicecode (devicecode), KEY idx_nickname (NickName)
);

CREATE TABLE tusertableex (
  UserID BIGINT UNSIGNED NOT NULL,
  RegDate DATETIME NULL,
  RegIP INT NULL,                                    -- low 32 bits as signed
  SpreadID BIGINT NOT NULL DEFAULT 0,
  IDCard VARCHAR(64) NULL, Email VARCHAR(191) NULL, MobilePhone VARCHAR(64) NULL,
  OICQ VARCHAR(32) NULL, RealName VARCHAR(64) NULL,
  TipQuestion VARCHAR(128) NULL, TipAnswer VARCHAR(128) NULL, TipAnswerOld VARCHAR(128) NULL,
  City INT NULL,
  Address VARCHAR(255) NULL, FirstMobilePhone VARCHAR(64) NULL, FirstEmail VARCHAR(191) NULL,
  HomePage VARCHAR(255) NULL,                        -- selected AS source
  PRIMARY KEY (UserID), KEY idx_phone (MobilePhone), KEY idx_idcard (IDCard), KEY idx_regdate (RegDate)
);

CREATE TABLE tuserproptable (
  UserID BIGINT UNSIGNED NOT NULL, PropData MEDIUMBLOB NULL,
  p251 BIGINT NULL, p258 BIGINT NULL, p261 BIGINT NULL, p262 BIGINT NULL, p263 BIGINT NULL, p404 BIGINT NULL,
  PRIMARY KEY (UserID)
);
CREATE TABLE tuserefforttable (
  UserID BIGINT UNSIGNED NOT NULL, effortData MEDIUMBLOB NULL, dailyData MEDIUMBLOB NULL,
  PRIMARY KEY (UserID)
);
CREATE TABLE tuserefforttableex (                    -- one eN/dN per effort id the tests use
  UserID BIGINT UNSIGNED NOT NULL,
  e1 BIGINT NULL, e7 BIGINT NULL, e12 BIGINT NULL, d1 BIGINT NULL, d7 BIGINT NULL, d12 BIGINT NULL,
  eX BIGINT NULL,                                    -- must be skipped
  PRIMARY KEY (UserID)
);
CREATE TABLE tuserinfotable (
  UserID BIGINT UNSIGNED NOT NULL, ProfilePhotoUrl VARCHAR(512) NULL,
  PRIMARY KEY (UserID)                               -- the upsert turns on it
);
CREATE TABLE user_relation (
  userid BIGINT UNSIGNED NOT NULL, friendid BIGINT UNSIGNED NOT NULL, `event` VARCHAR(64) NOT NULL DEFAULT '',
  UNIQUE KEY uk_pair (userid, friendid)
);
CREATE TABLE tblocklistdevice (
  devicecode VARCHAR(128) NOT NULL, addtime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  KEY idx_devicecode (devicecode)                    -- not unique
);
CREATE TABLE web_tlogofflinepay (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  userid BIGINT UNSIGNED NOT NULL, dataid INT NOT NULL, `value` BIGINT NOT NULL,
  `type` VARCHAR(64) NULL, ext VARCHAR(255) NULL, `options` INT NOT NULL DEFAULT 0, opfrom VARCHAR(32) NULL,
  ext2 VARCHAR(255) NULL, ext3 VARCHAR(255) NULL, ext4 VARCHAR(255) NULL, ext5 VARCHAR(255) NULL,
  addtime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id), KEY idx_userid (userid)
);
CREATE TABLE web_tclosurelog (
  userid BIGINT UNSIGNED NOT NULL, expire DATETIME NULL,
  addtime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,   -- relied on by the phone risk closure
  cause VARCHAR(255) NOT NULL DEFAULT '',
  UNIQUE KEY uk_userid (userid)
);
CREATE TABLE tRiskPhone (
  phone VARCHAR(32) NOT NULL, score DOUBLE NOT NULL DEFAULT 0,
  PRIMARY KEY (phone)
);
CREATE TABLE tDangerPhone (
  ID BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  userid BIGINT UNSIGNED NOT NULL, phone VARCHAR(32) NOT NULL, score DOUBLE NOT NULL DEFAULT 0,
  `status` TINYINT NOT NULL DEFAULT 0,               -- default relied on
  addtime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,   -- default relied on
  processtime DATETIME NULL,
  PRIMARY KEY (ID), UNIQUE KEY uk_userid (userid)
);
CREATE TABLE tuser_score (
  userid BIGINT UNSIGNED NOT NULL, score BIGINT NOT NULL DEFAULT 0, tmSave DATETIME NULL,
  PRIMARY KEY (userid)                               -- the upsert meets it
);
CREATE TABLE tuser_score_week LIKE tuser_score;
CREATE TABLE tuser_score_month LIKE tuser_score;

CREATE TABLE troomtable (
  ID INT NOT NULL AUTO_INCREMENT,
  ServerID INT NOT NULL DEFAULT 0, GameID INT NOT NULL DEFAULT 0,
  RoomName VARCHAR(64) NOT NULL DEFAULT '', RoomType INT NOT NULL DEFAULT 0,
  BaseMoney BIGINT NOT NULL DEFAULT 0, Tax DOUBLE NOT NULL DEFAULT 0, VIPTax DOUBLE NOT NULL DEFAULT 0,
  CriticalPlayers INT NOT NULL DEFAULT 0, MaxPlayers INT NOT NULL DEFAULT 0,
  DeskCount INT NOT NULL DEFAULT 0, PlayersPerDesk INT NOT NULL DEFAULT 0,
  MinMoneyLimit BIGINT NOT NULL DEFAULT 0, MaxMoneyLimit BIGINT NOT NULL DEFAULT 0,
  LeastPlayersWhenStart INT NOT NULL DEFAULT 0, JoinRight INT NOT NULL DEFAULT 0,
  RoomCmd VARCHAR(1024) NOT NULL DEFAULT '', `Disable` INT NOT NULL DEFAULT 0,
  ClientTypeSupport INT NOT NULL DEFAULT -1,
  PRIMARY KEY (ID)
);
CREATE TABLE tservertable (                          -- the default of server_table_name
  ID INT NOT NULL,                                   -- given by the caller, not AUTO_INCREMENT
  ServerName VARCHAR(64) NULL, ServerType INT NOT NULL DEFAULT 0,
  KeepPingTimeOut INT NOT NULL DEFAULT 0, LogFilter INT NOT NULL DEFAULT 0, MaxClient INT NOT NULL DEFAULT 0,
  ServerIP VARCHAR(64) NULL, ServerPort INT NOT NULL DEFAULT 0, IsChildServer INT NOT NULL DEFAULT 0,
  MacAddr VARBINARY(32) NULL,
  CenterServerPassword VARCHAR(64) NULL,
  DBServerIP VARCHAR(64) NULL, DBServerPort INT NOT NULL DEFAULT 0, DBServerPassword VARCHAR(64) NULL,
  ParentServerIP VARCHAR(64) NULL, ParentServerPort INT NOT NULL DEFAULT 0, ParentServerPassword VARCHAR(64) NULL,
  ServerCommand VARCHAR(1024) NULL, `Disable` INT NOT NULL DEFAULT 0,
  LogServerIP VARCHAR(64) NULL, LogServerPort INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID), KEY idx_name (ServerName)
);
CREATE TABLE tgametable (
  ID INT NOT NULL AUTO_INCREMENT,
  GameName VARCHAR(64) NOT NULL DEFAULT '', ShortName VARCHAR(54) NOT NULL DEFAULT '',
  ShellFile VARCHAR(255) NOT NULL DEFAULT '', GameCommand VARCHAR(1024) NOT NULL DEFAULT '',
  GameType INT NOT NULL DEFAULT 0, CurrentVersion BIGINT NOT NULL DEFAULT 0, SupportVersion BIGINT NOT NULL DEFAULT 0,
  `Disable` INT NOT NULL DEFAULT 0, ClientTypeSupport INT NOT NULL DEFAULT 0,
  PRIMARY KEY (ID)
);

-- The web database's WeChat bindings, read by the WeChat login cache. The service names the
-- database `ext` itself, so this block makes it beside the test's own database; tests that use it
-- hold the fixed-names resource lock.
CREATE DATABASE IF NOT EXISTS ext;
CREATE TABLE IF NOT EXISTS ext.wechat_relation (
  userid BIGINT UNSIGNED NOT NULL,
  openid VARCHAR(128) NOT NULL DEFAULT '',
  PRIMARY KEY (userid)
);

-- The database that statements name in their text (sensitive.accounts and the like). It is one
-- database on the server, shared by every test database: the tests that use it hold the ctest
-- resource lock kovo_fixed_names. "sensitive" is a reserved word, quoted where it stands alone.
CREATE DATABASE IF NOT EXISTS `sensitive` DEFAULT CHARACTER SET utf8mb4;
CREATE TABLE IF NOT EXISTS sensitive.tids (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT, PRIMARY KEY (id)   -- VALUES (NULL) needs one column
) AUTO_INCREMENT=100000;
CREATE TABLE IF NOT EXISTS sensitive.accounts (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  userid BIGINT UNSIGNED NOT NULL,
  username VARCHAR(191) COLLATE utf8mb4_bin NOT NULL,
  password VARBINARY(64) NULL,
  userfrom INT NOT NULL DEFAULT 0,
  addtime DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  userstate INT NOT NULL DEFAULT 0,
  devcode VARCHAR(128) NULL,
  ClosureExpire DATETIME NULL,
  app_id BIGINT NOT NULL DEFAULT 0, channel_id BIGINT NOT NULL DEFAULT 0,
  encrypted TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id), KEY idx_user (userid, userfrom),
  KEY idx_name (username, userfrom)                  -- not unique
);
CREATE TABLE IF NOT EXISTS sensitive.wechat_unique (
  userid BIGINT UNSIGNED NOT NULL, unionid VARCHAR(191) COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (userid), KEY idx_union (unionid)
);
CREATE TABLE IF NOT EXISTS sensitive.thirdpart (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  accountid BIGINT UNSIGNED NOT NULL, userid BIGINT UNSIGNED NOT NULL,
  openid VARCHAR(191) COLLATE utf8mb4_bin NOT NULL, unionid VARCHAR(191) COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (id), KEY idx_user (userid)
);
CREATE TABLE IF NOT EXISTS sensitive.realauth (
  id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  idcard VARCHAR(191) COLLATE utf8mb4_bin NOT NULL,  -- base64 ciphertext
  realname VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  verify TINYINT NOT NULL DEFAULT 0,
  sex TINYINT NOT NULL DEFAULT 0, region VARCHAR(16) NOT NULL DEFAULT '', birthday VARCHAR(32) NOT NULL DEFAULT '',
  PRIMARY KEY (id), UNIQUE KEY uk_idcard (idcard)
);
CREATE TABLE IF NOT EXISTS sensitive.tdevicedailyregistercounter_0 (
  devicecode VARCHAR(128) NOT NULL, `count` INT NOT NULL DEFAULT 0, KEY idx_devicecode (devicecode)
);
CREATE TABLE IF NOT EXISTS sensitive.tdevicedailyregistercounter_1 LIKE sensitive.tdevicedailyregistercounter_0;
