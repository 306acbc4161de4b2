-- The users of the local stack, loaded by scripts/run-local after tests/sql/schema.sql. 10001
-- (alice), 10002 (bob) and 10003 (carol) are the fake platform's online users; 10004 (dave) is
-- offline and has one pending offline money row (+250 of data id 15, the Money column), so his
-- money reads 5250. Every user has a login account named by nick and id ("alice10001"; userfrom
-- 0; the password is the MD5 of "local-<id>") and a prop row (props 1001 and 1002 packed).
INSERT INTO tusertable (ID, UserName, NickName, Money, BankMoney, Lottery, XZMoney, Prestige, Sex,
                        AvatarID, LastLoginIP, app_id, channel_id) VALUES
  (10001, 'alice10001', 'alice', 1000, 0, 0, 0, 10, 2, 1, 2130706433, 11, 22),
  (10002, 'bob10002', 'bob', 2500, 100, 0, 0, 20, 1, 2, 2130706433, 11, 22),
  (10003, 'carol10003', 'carol', 0, 0, 0, 0, 0, 2, 3, 2130706433, 11, 22),
  (10004, 'dave10004', 'dave', 5000, 300, 7, 0, 40, 1, 4, 2130706433, 11, 22);

INSERT INTO tusertableex (UserID, RegDate, RegIP, City, MobilePhone, FirstMobilePhone) VALUES
  (10001, '2024-05-01 10:00:01', 2130706433, 4403, '13900000001', '13900000001'),
  (10002, '2024-05-01 10:00:02', 2130706433, 4403, '13900000002', '13900000002'),
  (10003, '2024-05-01 10:00:03', 2130706433, 1100, '13900000003', '13900000003'),
  (10004, '2024-05-01 10:00:04', 2130706433, 3100, '13900000004', '13900000004');

INSERT INTO sensitive.accounts (userid, username, password, userfrom, app_id, channel_id) VALUES
  (10001, 'alice10001', UNHEX(MD5('local-10001')), 0, 11, 22),
  (10002, 'bob10002', UNHEX(MD5('local-10002')), 0, 11, 22),
  (10003, 'carol10003', UNHEX(MD5('local-10003')), 0, 11, 22),
  (10004, 'dave10004', UNHEX(MD5('local-10004')), 0, 11, 22);

-- Packed props: records of a 32-bit id and a 32-bit count, little-endian.
INSERT INTO tuserproptable (UserID, PropData) VALUES
  (10001, UNHEX('E903000001000000EA03000002000000')),
  (10002, UNHEX('E903000003000000')),
  (10003, UNHEX('')),
  (10004, UNHEX('E903000005000000EA03000009000000'));

INSERT INTO web_tlogofflinepay (userid, dataid, `value`, `type`, ext, `options`, opfrom) VALUES
  (10004, 15, 250, 'add', 'seed', 0, 'local');
