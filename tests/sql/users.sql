-- Seed users of the user-store tests, loaded after schema.sql into the same test database by the
-- tests that want them (schema.sql itself leaves the main tables empty, as other tests expect).
-- Ids 90001 to 90012, below the ids sensitive.tids hands out.
--  90001 plain, with an extension row     90002 without an extension row
--  90003 Money 100 with pending offline rows (Money -50, the other sums 0)
--  90004 UserState -61 with a closure row  90005 UserState 0 with a closure row
--  90006 LastLoginIP 258 and a NULL RegIP  90007 AvatarID -1
--  90008 and 90009 on one device code      90010 LastLoginIP in its negative signed form
--  90011 and 90012 plain, for online cases
INSERT INTO tusertable (ID, NickName, Password, PasswordSec, Money, BankMoney, XZMoney, Lottery,
  Prestige, ClothID, Sex, UserType, AvatarID, UserState, TireTime, LastLoginIP, LastLoginOutTime,
  AvatarImg, VIPValue, devicecode, app_id, channel_id) VALUES
  (90001, '玩家<一>', 0x01AB, 0xCDEF, 1000, 2000, 3, 4, 5, 6, 257, 1, 7, 0, 8, 3232235777,
   '2024-01-02 03:04:05', 'face/1.png', 9, 'dev-90001', 11, 22),
  (90002, 'noext', NULL, NULL, 10, 20, 30, 40, 50, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0, NULL, 0, 0),
  (90003, 'pending', NULL, NULL, 100, 200, 300, 400, 0, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0, NULL, 0, 0),
  (90004, 'closed', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, -61, 0, NULL, NULL, NULL, 0, NULL, 0, 0),
  (90005, 'notclosed', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0, NULL, 0, 0),
  (90006, 'ip258', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 258, NULL, NULL, 0, NULL, 0, 0),
  (90007, 'custom', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, NULL, NULL, 'http://x/a.png', 0, NULL, 0, 0),
  (90008, 'devA', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0, 'shared-dev', 0, 0),
  (90009, 'devB', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL, NULL, 0, 'shared-dev', 0, 0),
  (90010, 'negip', NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1062731519, NULL, NULL, 0, NULL, 0, 0),
  (90011, 'online1', 0x0A0B, NULL, 500, 600, 0, 0, 0, 0, 1, 1, 0, 0, 0, NULL, NULL, NULL, 0, NULL, 0, 0),
  (90012, 'online2', NULL, NULL, 500, 600, 0, 0, 0, 0, 1, 2, 0, 0, 0, NULL, NULL, NULL, 0, NULL, 0, 0);
INSERT INTO tusertableex (UserID, RegDate, RegIP, SpreadID, IDCard, Email, MobilePhone, RealName,
  City, FirstMobilePhone, FirstEmail, HomePage) VALUES
  (90001, '2023-05-06 07:08:09', -1062731519, 3, '11010119900101123X', 'a@b.c', '13800000001',
   '张三', 4403, '13800000000', 'f@b.c', 'homepage-src'),
  (90003, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (90004, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (90005, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (90006, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (90011, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL),
  (90012, NULL, NULL, 0, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL);
INSERT INTO web_tlogofflinepay (userid, dataid, `value`) VALUES
  (90003, 15, -20), (90003, 15, -30), (90003, 14, 10), (90003, 14, -10), (90003, 17, 7),
  (90003, 17, -7), (90003, 19, 99), (90003, 251, 5);
INSERT INTO web_tclosurelog (userid, expire, addtime, cause) VALUES
  (90004, '2030-01-01 00:00:00', '2024-02-03 04:05:06', '违规封号'),
  (90005, '2030-01-01 00:00:00', '2024-02-03 04:05:06', '旧的封号');
