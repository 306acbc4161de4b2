-- The game database: one saved-data table per game, made by p_CreateGame as "tgamedata_" and the
-- game's short name (the columns here are those it writes). The listing procedures read the one
-- of the short name erdz. Its blobs hold bytes that are not UTF-8, to show that they travel back
-- unchanged.
CREATE TABLE tgamedata_erdz (
  `UserID` int(11) NOT NULL, `WinCount` int(11) NOT NULL, `LostCount` int(11) NOT NULL,
  `DrawCount` int(11) NOT NULL, `FleeCount` int(11) NOT NULL, `Score` bigint(20) NOT NULL,
  `JoinRight` int(11) NOT NULL, `GameData1` int(11) NOT NULL, `GameData2` int(11) NOT NULL,
  `PKKempCount` int(11) NOT NULL, `PKAwardCount` int(11) NOT NULL, `PKCount` int(11) NOT NULL,
  `PKWinCount` int(11) NOT NULL, `PKEliminate` int(11) NOT NULL,
  `LastSaveTime` datetime DEFAULT NULL, `binTaskData` longblob, `binMatchData` longblob,
  PRIMARY KEY (`UserID`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
INSERT INTO tgamedata_erdz VALUES
  (1001, 3, 2, 1, 0, 1234567890123, 0, 0, 0, 0, 0, 0, 0, 0, '2026-01-02 03:04:05',
   X'FF0080', X'00C3280AFE'),
  (1002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL, X'6F6B');
