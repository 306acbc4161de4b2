-- Seed rooms, games and servers of the main database (loaded after schema.sql) for the listing
-- and writing procedures: rooms of every platform mask the filter tells apart (-1, 4, 5, 12, 3),
-- a room whose server and game are missing, names with "'", "%" and "_", six games and servers
-- of type 6 and of other types.
INSERT INTO tgametable (ID, GameName, ShortName, ShellFile, GameCommand, GameType, CurrentVersion,
                        SupportVersion, `Disable`, ClientTypeSupport) VALUES
  (1, '二斗子', 'erdz', 'erdz.sh', '-p 1', 1, 10203, 10100, 0, -1),
  (2, 'doudizhu', 'ddz', 'ddz.sh', '', 1, 2, 1, 0, -1),
  (3, 'mahjong', 'mj', '', '', 2, 3, 3, 1, 4),
  (4, 'O''Brien poker', 'obp', '', '', 3, 1, 1, 0, -1),
  (5, 'texas 100%', 'tx', '', '', 3, 1, 1, 0, 12),
  (6, 'hidden', 'hd', '', '', 9, 1, 1, 0, -1);
INSERT INTO tservertable (ID, ServerName, ServerType, KeepPingTimeOut, LogFilter, MaxClient,
                          ServerIP, ServerPort, IsChildServer, MacAddr, CenterServerPassword,
                          DBServerIP, DBServerPort, DBServerPassword, ParentServerIP,
                          ParentServerPort, ParentServerPassword, ServerCommand, `Disable`,
                          LogServerIP, LogServerPort) VALUES
  (1, '华东一区', 6, 30, 0, 500, '10.0.0.1', 7001, 0, X'0A1B2C3D4E5F', 'c1', '10.0.1.1', 3306,
   'd1', NULL, 0, NULL, NULL, 0, NULL, 0),
  (2, 'O''Brien hall', 6, 30, 0, 500, '10.0.0.2', 7002, 0, X'FF00FE', NULL, NULL, 0, NULL, NULL,
   0, NULL, NULL, 0, NULL, 0),
  (3, 'hall_b', 6, 30, 0, 500, '10.0.0.3', 7003, 1, NULL, NULL, NULL, 0, NULL, '10.0.0.1', 7001,
   'p3', '--fast', 0, '10.0.2.1', 9000),
  (4, 'gate-4', 2, 30, 0, 500, '10.0.0.4', 7004, 0, NULL, NULL, NULL, 0, NULL, NULL, 0, NULL,
   NULL, 0, NULL, 0),
  (5, 'log 5', 3, 30, 0, 500, '10.0.0.5', 7005, 0, NULL, NULL, NULL, 0, NULL, NULL, 0, NULL, NULL,
   1, NULL, 0),
  (6, 'center', 6, 30, 0, 500, '10.0.0.6', 7006, 0, NULL, NULL, NULL, 0, NULL, NULL, 0, NULL,
   NULL, 0, NULL, 0);
INSERT INTO troomtable (ID, ServerID, GameID, RoomName, RoomType, BaseMoney, Tax, VIPTax,
                        CriticalPlayers, MaxPlayers, DeskCount, PlayersPerDesk, MinMoneyLimit,
                        MaxMoneyLimit, LeastPlayersWhenStart, JoinRight, RoomCmd, `Disable`,
                        ClientTypeSupport) VALUES
  (1, 1, 1, '新手场', 1, 100, 0.05, 0.02, 10, 300, 100, 3, 1000, 9000000000, 3, 0, '', 0, -1),
  (2, 1, 2, 'O''Brien room', 1, 100, 0, 0, 10, 300, 100, 3, 0, 0, 3, 0, '', 0, -1),
  (3, 2, 1, '高级场', 2, 1000, 0.1, 0, 10, 300, 100, 3, 0, 0, 3, 0, '', 0, 4),
  (4, 2, 3, '50% room', 1, 100, 0, 0, 10, 300, 100, 4, 0, 0, 4, 0, '', 0, 5),
  (5, 3, 2, 'a_b', 1, 100, 0, 0, 10, 300, 100, 3, 0, 0, 3, 0, '', 0, 12),
  (6, 3, 4, 'ab', 1, 100, 0, 0, 10, 300, 100, 3, 0, 0, 3, 0, '', 0, 3),
  (7, 9, 9, 'orphan', 1, 100, 0, 0, 10, 300, 100, 3, 0, 0, 3, 0, '', 0, -1),
  (8, 6, 5, '夜场', 1, 100, 0, 0, 10, 300, 100, 3, 0, 0, 3, 0, 'night', 1, 3);
