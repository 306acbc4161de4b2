// Named procedures through the real binary: the method Procedure called with the public hprose
// client over a signed prefix, its answers as callers see them, the gate's procedure rights, and
// what the logs and the call log show of its arguments.
//
//   node procs.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kApp = 'procs';
const kKey = 'procs-app-key-1';
const kLimited = 'limited';
const kLimitedKey = 'limited-app-key-2';

const { mysqlFile, mysqlQuery } = h;

// One command on database `db` of the test Redis at `addr` (host:port).
function redisCli(addr, db, ...args) {
  const [host, port] = addr.split(':');
  return execFileSync('redis-cli', ['-h', host, '-p', port, '-n', String(db), ...args],
                      { encoding: 'utf8', timeout: h.kWait }).trim();
}
// The seed users whose cached records (database 0) this test may leave.
const kSeedUsers = Array.from({ length: 12 }, (_, i) => String(90001 + i));

async function main() {
  const { mysql, redis } = h.testServices();
  const work = h.tempDir('kovo-e2e-procs-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const dump = path.join(work, 'sls.jsonl');
  const mainDb = `kovo_e2e_procs_${process.pid}`;
  const gameDb = `kovo_e2e_procsgame_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE ${mainDb}; CREATE DATABASE ${gameDb}`);
  const sqlDir = path.join(__dirname, '..', 'sql');
  mysqlFile(mysql, mainDb, path.join(sqlDir, 'schema.sql'));
  mysqlFile(mysql, mainDb, path.join(sqlDir, 'rooms.sql'));
  mysqlFile(mysql, mainDb, path.join(sqlDir, 'users.sql'));
  // A login account of the seed user 90001 in the fixed database `sensitive` (removed at the end).
  const account = `e2e_procs_${process.pid}`;
  h.mysqlRun(mysql, `INSERT INTO sensitive.accounts (userid, username, password, userfrom) VALUES (90001, '${account}', 0x0AFF, 3)`);
  mysqlFile(mysql, gameDb, path.join(sqlDir, 'game.sql'));
  redisCli(redis, 0, 'DEL', ...kSeedUsers);

  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's', '--dump', dump]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  const db = (name) => `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${name}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 8}`;
  fs.writeFileSync(path.join(confDir, 'apps.yaml'), `
${kApp}:
  name: Procs
  key: ${kKey}
  actions: [Procedure, UserInfo]
  allow_proc: [all]
${kLimited}:
  name: Limited
  key: ${kLimitedKey}
  actions: [Procedure]
  allow_proc: [p_web_GetGameData]
`);
  fs.writeFileSync(path.join(confDir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: ""
slow_api_limit: 600000
slow_proc_limit: -1
display_slow_log: true
save_call_log: true
getdata_ignore_gameids: [6]
main_db: ${db(mainDb)}
game_db: ${db(gameDb)}
redis: {addr: "${redis}", database: 6}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
enable_user_cache: true
usercache: {addr: "${redis}", key_timeout: 600}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-procs, password: e2e-pass, version: 1, req_timeout: 5}
`);
  const { center, server, port } = await h.startConfigured({
    serverBin, centerBin, confDir, appid: 'kovo-e2e-procs', runPrefix: 'kovo-e2e-procs-run-', namespaces: 'apps.yaml,server.yaml',
  });

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let c;
  const proc = (...args) => c.invoke('Procedure', args);

  test('the service starts', async () => {
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    c = h.client(port, h.signedPrefix(kApp, kKey));
  });

  test('the game list answers its rows, the ignore list left out', async () => {
    const games = await proc('p_web_GetGameData');
    assert.deepEqual(games.map((g) => g.ID), ['5', '4', '3', '2', '1']);
    assert.deepEqual(games[4], {
      ID: '1', GameName: '二斗子', ShortName: 'erdz', CurrentVersion: '10203', SupportVersion: '10100',
      ShellFile: 'erdz.sh', GameCommand: '-p 1', GameType: '1', Disable: '0', ClientTypeSupport: '-1',
    });
    assert.equal(games[1].GameName, "O'Brien poker");
    assert.deepEqual(await proc('p_web_GetGameTotal'), [{ total: '6' }]);
  });

  test('arguments one by one or as one list', async () => {
    const one = await proc('p_web_GetRoomTotal', '', '', 4);
    assert.deepEqual(one, [{ total: '6' }]);
    assert.deepEqual(await proc('p_web_GetRoomTotal', ['', '', 4]), one);
    assert.deepEqual(await proc('p_web_GetRoomTotal', ['O\'Brien'], 'ignored'),
                     await proc('p_web_GetRoomTotal', 'O\'Brien'));
    assert.deepEqual(await proc('p_web_GetRoomTotal'), [{ total: '3' }]);
  });

  test('an unknown name answers null and is logged', async () => {
    assert.equal(await proc('p_web_getgamedata'), null);
    await server.waitForLog('error', /^未定义的存储过程: p_web_getgamedata$/);
    assert.equal(await proc('p_web_saveavatar', 1, 'x'), null);
  });

  test('a procedure outside the application\'s rights is refused by the gate', async () => {
    const limited = h.client(port, h.signedPrefix(kLimited, kLimitedKey));
    assert.equal((await limited.invoke('Procedure', ['p_web_GetGameData'])).length, 5);
    const r = await h.outcome(limited.invoke('Procedure', ['p_go_DeleteServer', 1]));
    assert.deepEqual(r, { ok: false, error: '无权调用此存储过程 [p_go_DeleteServer] (Limited)' });
    assert.equal(mysqlQuery(mysql, mainDb, 'SELECT COUNT(*) FROM tservertable WHERE ID=1'), '1');
  });

  test('a failing statement answers an empty list', async () => {
    assert.deepEqual(await proc('p_web_GetServerDataByPage', 0, 10), []);
    await server.waitForLog('error', /^\[Procedure\] SELECT \* FROM tservertable .* : /);
    assert.deepEqual(await proc('p_web_GetServerDataByPage', 1, 0), []);
  });

  test('raw bytes come back unchanged', async () => {
    const rows = await proc('p_web_GetErdzBinMatchData', 1001);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].LastSaveTime, '2026-01-02 03:04:05');
    assert.deepEqual(Buffer.from(rows[0].binTaskData), Buffer.from([0xff, 0x00, 0x80]));
    assert.deepEqual(Buffer.from(rows[0].binMatchData), Buffer.from([0x00, 0xc3, 0x28, 0x0a, 0xfe]));
    const servers = await proc('p_web_GetServerData');
    assert.deepEqual(Buffer.from(servers.find((s) => s.ID === '2').MacAddr), Buffer.from([0xff, 0, 0xfe]));
    assert.equal(servers.find((s) => s.ID === '1').ServerName, '华东一区');
  });

  test('a saved server: its passwords masked in the slow warning and the call log', async () => {
    const args = [31, 'e2e server', 6, 30, 0, 100, '127.0.0.1', 7031, 0, '0a0b', 'pw-center-31',
                  '', 0, 'pw-db-31', '', 0, 'pw-parent-31', 'cmd-31', 0, '', 0];
    assert.deepEqual(await proc('p_go_SaveServer', ...args), [{ status: '0', msg: '31' }]);
    assert.deepEqual(await proc('p_go_SaveServer', args), [{ status: '1', msg: 'ID重复' }]);
    const warning = await server.waitForLog('warn', /^存储过程 p_go_SaveServer 超时 \d+ms\(>-1ms\) : \[31 /);
    assert.match(warning.msg, /cmd-31/);
    assert.doesNotMatch(warning.msg, /pw-/);
    assert.equal(warning.msg.split('******').length, 4, warning.msg);
    const logged = await h.poll('the call log of the saved server', () => {
      const r = h.dumpedRecords(dump).filter((x) => /p_go_SaveServer/.test(x.contents.cmd));
      return r.length >= 2 ? r : undefined;
    });
    for (const r of logged) {
      assert.match(r.contents.cmd, /cmd-31/);
      assert.doesNotMatch(r.contents.cmd, /pw-/, r.contents.cmd);
    }
    assert.equal(mysqlQuery(mysql, mainDb, 'SELECT DBServerPassword FROM tservertable WHERE ID=31'),
                 'pw-db-31');
  });

  test('rooms and games are written', async () => {
    const saved = await proc('p_go_SaveRoom', 0, 1, 1, 'e2e room', 0, 100, 0.05);
    assert.equal(saved.length, 1);
    assert.equal(saved[0].status, '0');
    assert.match(saved[0].msg, /^\d+$/);
    assert.equal(mysqlQuery(mysql, mainDb, `SELECT CONCAT(RoomName, ',', Tax) FROM troomtable WHERE ID=${saved[0].msg}`),
                 'e2e room,0.05');
    const made = await proc('p_CreateGame', 'e2e game', 'e2e_g');
    assert.equal(made[0].status, '0', JSON.stringify(made));
    assert.equal(mysqlQuery(mysql, gameDb, 'SHOW TABLES LIKE \'tgamedata_e2e_g\''), 'tgamedata_e2e_g');
    assert.deepEqual(await proc('p_CreateGame', 'other', 'a-b'), [{ status: '1', msg: 'forbidden character' }]);
    assert.deepEqual(await proc('p_go_EditServer', 31, { ServerName: 'edited', CenterServerPassword: 'pw-x' }),
                     [{ status: '0', msg: '' }]);
    assert.deepEqual(await proc('p_web_UpdateUserScore', 7001, 12, 1), [{ status: '0', msg: '' }]);
  });

  test('a login checks the upper-case password and its logs mask it', async () => {
    const rows = await proc('p_web_Login', account, '0AFF', 0, 3);
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.equal(rows[0].status, '0');
    assert.equal(rows[0].ID, '90001');
    assert.equal(rows[0].msg, undefined);
    assert.deepEqual(await proc('p_web_Login', account, '0aff', 0, 3), [{ status: '1', msg: 'password error' }]);
    assert.deepEqual(await proc('p_web_Login', account, '', 0, 3), [{ status: '1', msg: 'password error' }]);
    assert.deepEqual(await proc('p_web_Login', 'nobody', '0AFF', 0, 3), [{ status: '1', msg: 'not exist' }]);
    const warning = await server.waitForLog('warn', /^存储过程 p_web_Login 超时 \d+ms\(>-1ms\) : \[/);
    assert.doesNotMatch(warning.msg, /0AFF/i);
    assert.match(warning.msg, /\*\*\*\*\*\*/);
    const logged = await h.poll('the call log of the login', () => {
      const r = h.dumpedRecords(dump).filter((x) => /p_web_Login/.test(x.contents.cmd));
      return r.length >= 3 ? r : undefined;
    });
    for (const r of logged) assert.doesNotMatch(r.contents.cmd, /0AFF/i, r.contents.cmd);
  });

  test('user info by phone and the closure of a user', async () => {
    const byPhone = await proc('p_web_GetUserInfo', '13800000001', 'phone');
    assert.equal(byPhone.length, 1);
    assert.equal(byPhone[0].ID, '90001');
    assert.equal(byPhone[0].NickName, '玩家<一>');
    assert.deepEqual(await proc('p_web_GetUserInfo', '13800000001', 'Phone'), []);
    assert.deepEqual(await proc('p_web_Closure', 90005, 'e2e', '', -1), [{ status: '0', msg: '' }]);
    assert.equal(mysqlQuery(mysql, mainDb, 'SELECT CONCAT(UserState, \',\', cause) FROM tusertable JOIN web_tclosurelog ON userid=ID WHERE ID=90005'),
                 '-1,e2e');
    assert.deepEqual(await proc('p_web_Unban', 90005), [{ status: '0', msg: '' }]);
    assert.equal(mysqlQuery(mysql, mainDb, 'SELECT UserState FROM tusertable WHERE ID=90005'), '0');
    assert.deepEqual(await proc('p_web_ChUserChannel', 90005, 'x', '0a', 3), [{ status: '1', msg: 'userid empty' }]);
  });

  test('a closure reaches the cached record that UserInfo then answers', async () => {
    const before = JSON.parse(await c.invoke('UserInfo', [90006]));
    assert.deepEqual([before.id, before.nick, before.userstate, before.closure_cause], [90006, 'ip258', 0, '']);
    await h.poll('the cached record', () => (redisCli(redis, 0, 'EXISTS', '90006') === '1' ? true : undefined));
    assert.deepEqual(await proc('p_web_Closure', 90006, 'e2e 缓存', '2031-05-06 07:08:09', -2),
                     [{ status: '0', msg: '' }]);
    // A change behind the cache's back: what UserInfo answers now comes from the cached record.
    mysqlQuery(mysql, mainDb, 'UPDATE tusertable SET NickName=\'behind\' WHERE ID=90006');
    const closed = JSON.parse(await c.invoke('UserInfo', [90006]));
    assert.deepEqual([closed.nick, closed.userstate, closed.closure_cause, closed.closure_expire],
                     ['ip258', -2, 'e2e 缓存', '2031-05-06 07:08:09'], JSON.stringify(closed));
    assert.match(closed.closure_time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.deepEqual(await proc('p_web_Unban', 90006), [{ status: '0', msg: '' }]);
    assert.equal(JSON.parse(await c.invoke('UserInfo', [90006])).userstate, 0);
  });

  test('every name of the table answers something other than null', async () => {
    const names = [
      'p_web_SaveAvatar',
      'p_web_GetUserScore',
      'p_web_TruncateUserScore',
      'p_web_RealAuth',
      'p_web_GetUserInfo',
      'p_web_BindPhone',
      'p_web_UnBindPhone',
      'p_web_SaveExtData',
      'p_web_GetGameData',
      'p_web_Login',
      'p_web_Closure',
      'p_web_Idcard',
      'p_web_SetUserDeviceCode',
      'p_web_GetErdzBinMatchData',
      'p_web_GetRoomTotal',
      'p_web_GetRoomDataByPage',
      'p_web_GetGameTotal',
      'p_web_GetGameDataByPage',
      'p_web_GetServerTotal',
      'p_web_GetServerDataByPage',
      'p_web_GetServerData',
      'p_web_GetRoomData',
      'p_web_ClosureDevice',
      'p_web_stats_UserKeep',
      'p_web_ChUserChannel',
      'p_web_Unban',
      'p_web_PasswordSecond',
      'p_web_Log_ExceptionDeviceDailyTotal',
      'p_web_Log_ExceptionDeviceDaily',
      'p_web_Log_ExceptionDeviceList',
      'p_web_DeviceBlackList',
      'p_web_RemoveDeviceBlackList',
      'p_web_GetUserCount',
      'p_web_UpdateUserScore',
      'p_go_SaveRoom',
      'p_go_DeleteRoom',
      'p_go_SaveServer',
      'p_go_EditServer',
      'p_go_DeleteServer',
      'p_CreateGame',
      'p_EditGame',
    ];
    assert.equal(names.length, 41);
    for (const name of names) assert.notEqual(await proc(name), null, name);
  });

  await h.finishCases(cases, {
    servers: () => [server],
    stop: async () => {
      server.signal('SIGKILL');
      for (const f of [sls, center, platform]) f.signal('SIGTERM');
      await Promise.all([server, sls, center, platform].map((f) => f.waitExit().catch(() => {})));
    },
    cleanup: () => {
      try {
        h.mysqlRun(mysql, `DROP DATABASE IF EXISTS ${mainDb}; DROP DATABASE IF EXISTS ${gameDb}`);
        h.mysqlRun(mysql, `DELETE FROM sensitive.accounts WHERE username='${account}'`);
        redisCli(redis, 0, 'DEL', ...kSeedUsers);
      } catch {
        // the database server may be gone already
      }
      fs.rmSync(work, { recursive: true, force: true });
    },
  });
}

h.runMain(main);
