// The user-record, token and data operation methods through the real binary: UserInfo,
// UserInfoNoLoginData, UserInfoWithoutCache, UserToken, GetProp, OpDataX and GetEffortEx called
// with the public hprose client against MariaDB, Redis (operation lock and user cache), the fake
// platform (control port and journal), the fake log service and tools/fakekafka's record.
//
//   node methods.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKEKAFKA
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
// Uses databases 0 and 1 of the test Redis (the user cache), so it runs under the fixed-names lock.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');
const { KafkaRecord, startFakeKafka } = require('./kafka_record');

const [serverBin, centerBin, slsBin, platformBin, kafkaBin] = process.argv.slice(2);

const kApp = 'm1';
const kKey = 'm1-app-key';
const kShop = 'shop';  // an application with narrow data rights
const kShopKey = 'shop-app-key';
const kLockDb = 6;
const kOnline = 90011;
const kOnlineSession = '00112233445566778899aabbccddeeff';
const kRoomUser = 90012;
const kRoomSession = 'ffeeddccbbaa99887766554433221100';
// The records of two seed users as the database holds them.
const kGolden90001 =
  '{"result":0,"msg":"","brandid":0,"id":90001,"username":"","nick":"玩家\\u003c一\\u003e","hasbankpass":0,"money":1000,"bankmoney":2000,"xzmoney":3,"lottery":4,"prestige":5,"cloth":6,"gender":1,"usertype":1,"avatar":7,"userstate":0,"tiretime":8,"lastloginip":"192.168.1.1","lastloginouttime":"2024-01-02 03:04:05","bindmac":"","from":0,"customface":"face/1.png","devicecode":"dev-90001","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"","closure_time":"","closure_expire":"","db_brand_id":0,"appid":11,"channelid":22,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"2023-05-06 07:08:09","regip":"192.168.1.1","idcard":"11010119900101123X","mobilephone":"13800000001","realname":"张三","firstmobilephone":"13800000000","source":"homepage-src","vipvalue":9,"vipendtime":"","city":4403,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null}';
const kGolden90004 =
  '{"result":0,"msg":"","brandid":0,"id":90004,"username":"","nick":"closed","hasbankpass":0,"money":0,"bankmoney":0,"xzmoney":0,"lottery":0,"prestige":0,"cloth":0,"gender":0,"usertype":0,"avatar":0,"userstate":-61,"tiretime":0,"lastloginip":"0.0.0.0","lastloginouttime":"","bindmac":"","from":0,"customface":"","devicecode":"","is_pomra":0,"regplatform":"","reggame":"","closure_cause":"违规封号","closure_time":"2024-02-03 04:05:06","closure_expire":"2030-01-01 00:00:00","db_brand_id":0,"appid":0,"channelid":0,"current_appid":0,"current_channelid":0,"aliid":"","alitype":0,"regdate":"","regip":"0.0.0.0","idcard":"","mobilephone":"","realname":"","firstmobilephone":"","source":"","vipvalue":0,"vipendtime":"","city":0,"lockroomid":0,"joinroomcount":0,"ping":0,"LoginData":null}';

const { mysqlFile, mysqlQuery } = h;

function redisCli(addr, db, ...args) {
  const [host, port] = addr.split(':');
  return execFileSync('redis-cli', ['-h', host, '-p', port, '-n', String(db), ...args],
                      { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
}

// Hprose argument bytes written by the package's own Writer: `write(writer)` writes the values.
function argBytes(count, write) {
  const hprose = require('hprose');
  const io = new hprose.BytesIO();
  const w = new hprose.Writer(io, true);
  io.writeByte('a'.charCodeAt(0));
  if (count > 0) io.writeAsciiString(String(count));
  io.writeByte('{'.charCodeAt(0));
  write(w);
  io.writeByte('}'.charCodeAt(0));
  return io.toString();
}

function callOf(name, args) {
  return `Cs${name.length}"${name}"${args}z`;
}

async function main() {
  const mysql = h.mysqlServer();
  const redis = process.env.KOVO_TEST_REDIS;
  if (!mysql || !redis || !kafkaBin) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-e2e-methods-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_methods_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'users.sql'));
  // 90005 starts with Money 0.
  redisCli(redis, 0, 'FLUSHDB');
  redisCli(redis, 1, 'FLUSHDB');
  redisCli(redis, kLockDb, 'FLUSHDB');

  const dump = path.join(work, 'sls.jsonl');
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's', '--dump', dump]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const kafkaFile = path.join(work, 'kafka.jsonl');
  const { kafka, kafkaAddr } = await startFakeKafka(kafkaBin, 'prop_query,prop', kafkaFile);
  const { platform, platformPort, control } = await startFakePlatform(platformBin);

  const db = `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 32}`;
  fs.writeFileSync(path.join(confDir, 'apps.yaml'), `
${kApp}:
  name: M1
  key: ${kKey}
  actions: [all]
  allow_data: [0]
${kShop}:
  name: Shop
  key: ${kShopKey}
  actions: [all]
  allow_data: [15, 1001]
  disable_data: [16]
  data_limit: {15: 100}
`);
  fs.writeFileSync(path.join(confDir, 'props.yaml'),
                   '14: money\n15: money\n16: money\n17: money\n19: money\n251: prop\n1001: prop\n1: effort\n2: effort\n' +
                   Array.from({ length: 40 }, (_, i) => `${2000 + i}: prop\n`).join(''));
  const mgmt = await h.freePort();
  fs.writeFileSync(path.join(confDir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: "${mgmt}"
http_manager_token: methods-e2e-token
save_call_log: true
save_all_call_log: false
write_kafka: true
enable_user_cache: true
main_db: ${db}
redis: {addr: "${redis}", database: ${kLockDb}}
usercache: {addr: "${redis}"}
kafka: {brokers: ["${kafkaAddr}"]}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-methods, password: e2e-pass, version: 1, req_timeout: 5}
`);
  const { center, server, port } = await h.startConfigured({
    serverBin, centerBin, confDir, appid: 'kovo-e2e-methods', runPrefix: 'kovo-e2e-methods-run-',
  });
  const record = new KafkaRecord(kafkaFile);

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let c;
  const prefix = () => h.signedPrefix(kApp, kKey);
  const invoke = (m, args) => c.invoke(m, args, { useHarmonyMap: true });
  const lockKey = (id) => redisCli(redis, kLockDb, 'EXISTS', String(id));
  const sql = (q) => mysqlQuery(mysql, mysqlDb, q);
  // A call whose argument bytes come from the package's Writer, over a connection of its own.
  const rawCall = async (name, args, pre = prefix()) => {
    const conn = await h.RawConn.open(port);
    try {
      return await conn.request(callOf(name, args), pre);
    } finally {
      conn.close();
    }
  };
  // The six-field prefix: app|ts|sign|appid|channelid|region.
  const sixFields = (appid, channelid, region) => {
    const p = prefix();
    return Buffer.concat([p.subarray(0, p.length - 1),
                          Buffer.from(`|${appid}|${channelid}|${region}\0`)]);
  };
  const sixClient = (appid, channelid, region) => {
    const cl = h.client(port);
    cl.addFilter({
      outputFilter: (req) => Buffer.concat([sixFields(appid, channelid, region), Buffer.from(req)]),
      inputFilter: (resp) => resp,
    });
    return cl;
  };
  const money = (id) => Number(sql(`SELECT Money FROM tusertable WHERE ID=${id}`));
  const pending = (id, dataid) =>
    Number(sql(`SELECT COALESCE(SUM(value), 0) FROM web_tlogofflinepay WHERE userid=${id} AND dataid=${dataid}`));

  test('the service starts', async () => {
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    await h.waitListening(port);
    // Online users are reached through the gateway link, which registers after the center's.
    await platform.waitForStdout(/^gateway registration 1$/, 30000);
    c = h.client(port, prefix());
    await control.addUser({ id: kOnline, session: kOnlineSession, nick: 'online1',
                            props: { 14: 777, 15: 500 } });
    await control.addUser({ id: kRoomUser, session: kRoomSession, nick: 'online2',
                            props: { 14: 1, 15: 100 }, room: 9 });
    // Until the gateway has announced its servers a token finds nobody.
    await h.poll('the platform link', async () =>
      ((await invoke('UserInfoNoLoginData', [kOnlineSession])) !== 'null' ? true : undefined), 30000);
  });

  test('UserInfo of a plain offline user: the stored record, LoginData null, "<" escaped', async () => {
    assert.equal(await invoke('UserInfo', [90001]), kGolden90001);
    // The second call comes from the cache, which keeps no volatile values.
    const cached = JSON.parse(await invoke('UserInfo', [90001]));
    assert.deepEqual([cached.id, cached.nick, cached.money, cached.lastloginip, cached.LoginData],
                     [90001, '玩家<一>', 0, '', null]);
  });

  test('UserInfo of an online user by id and by token: LoginData and live values', async () => {
    for (const arg of [kOnline, kOnlineSession]) {
      const u = JSON.parse(await invoke('UserInfo', [arg]));
      assert.equal(u.id, kOnline, String(arg));
      assert.ok(u.LoginData, JSON.stringify(u));
      assert.equal(u.LoginData.session, kOnlineSession);
      assert.equal(u.money, 777, JSON.stringify(u));
    }
  });

  test('UserInfo of a user with pending offline rows and of a closed user', async () => {
    const p = JSON.parse(await invoke('UserInfoWithoutCache', [90003]));
    assert.equal(p.money, 50, JSON.stringify(p));  // 100 stored, -50 pending
    assert.equal(await invoke('UserInfoWithoutCache', [90004]), kGolden90004);
  });

  test('"null" for every argument that is no user', async () => {
    const cases = [
      ['id 0', argBytes(1, (w) => w.writeInteger(0))],
      ['unknown id', argBytes(1, (w) => w.writeInteger(999999))],
      ['id above 32 bits (l)', argBytes(1, (w) => w.writeInteger(90001 + 2 ** 33))],
      ['l beyond 64 bits', argBytes(1, (w) => w.writeInteger(1e20))],
      ['double', argBytes(1, (w) => w.writeDouble(1.5))],
      ['whole double', argBytes(1, (w) => w.writeDouble(90001))],
      ['NaN', argBytes(1, (w) => w.writeDouble(NaN))],
      ['offline token', argBytes(1, (w) => w.writeString('0123456789abcdef0123456789abcdef'))],
      ['empty text', argBytes(1, (w) => w.writeString(''))],
      ['text', argBytes(1, (w) => w.writeString('x'))],
      ['bytes', argBytes(1, (w) => w.writeBytes(new Uint8Array([1, 2])))],
      ['list', argBytes(1, (w) => w.serialize([90001]))],
      ['map', argBytes(1, (w) => w.serialize({ a: 1 }))],
      ['null', argBytes(1, (w) => w.serialize(null))],
    ];
    for (const [what, args] of cases) {
      for (const m of ['UserInfo', 'UserInfoNoLoginData']) {
        assert.equal(await rawCall(m, args), 'Rs4"null"z', `${m}: ${what}`);
      }
    }
    // No platform request carries an id above 32 bits.
    const odd = await control.journal({ request: '/user/getinfo', UserID: String(90001 + 2 ** 33) });
    assert.deepEqual(odd, []);
    assert.ok(!server.stderr.some((l) => l.includes('0123456789abcdef0123456789abcdef')),
              'a token was logged whole');
  });

  test('UserInfoNoLoginData: no platform request by id, exactly one by token', async () => {
    await control.clearJournal();
    const byId = JSON.parse(await invoke('UserInfoNoLoginData', [kOnline]));
    assert.equal(byId.LoginData, null);
    assert.equal(byId.id, kOnline);
    assert.deepEqual(await control.journal({ request: '/user/getinfo' }), []);
    assert.deepEqual(await control.journal({ request: '/user' }), []);
    const byToken = JSON.parse(await invoke('UserInfoNoLoginData', [kOnlineSession]));
    assert.equal(byToken.LoginData, null);
    assert.equal((await control.journal({ request: '/user/getinfo' })).length, 1);
  });

  test('UserInfoWithoutCache reads a direct update and leaves it in the cache', async () => {
    assert.equal(JSON.parse(await invoke('UserInfo', [90002])).nick, 'noext');
    sql("UPDATE tusertable SET NickName='renamed' WHERE ID=90002");
    assert.equal(JSON.parse(await invoke('UserInfo', [90002])).nick, 'noext');  // cached
    assert.equal(JSON.parse(await invoke('UserInfoWithoutCache', [90002])).nick, 'renamed');
    assert.equal(JSON.parse(await invoke('UserInfo', [90002])).nick, 'renamed');
    assert.equal(await invoke('UserInfoWithoutCache', [0]), 'null');
  });

  test('UserToken: offline gives "" and "user not exist" without a log line; online its session', async () => {
    const [tok, msg] = await invoke('UserToken', [90002]);
    assert.equal(tok, '');
    assert.ok(msg.endsWith('user not exist'), msg);
    assert.deepEqual(await invoke('UserToken', [kOnline]), [kOnlineSession, 'ok']);
    assert.ok(!server.logs().some((r) => String(r.msg).startsWith('[UserToken]')), server.tail());
    // Any other failure is answered the same way and logged with the id.
    await control.script({ request: '/user/getinfo', fault: 'noreply' });
    try {
      const [none, why] = await invoke('UserToken', [kOnline]);
      assert.equal(none, '');
      assert.match(why, /^\[\/user\/getinfo\] message response timeout/);
      await h.poll('the error line', () => server.logs().find(
        (r) => r.level === 'error' && r.msg === `[UserToken] ${why} : ${kOnline}`));
    } finally {
      await control.clearScripts();
    }
  });

  // Every SET of a lock key in the lock database while `fn` runs.
  const lockWrites = async (ids, fn) => {
    const [host, rport] = redis.split(':');
    const mon = new h.Proc('redis monitor', 'redis-cli', ['-h', host, '-p', rport, 'MONITOR']);
    await mon.waitForStdout(/^OK$/);
    try {
      await fn();
      const marker = `m1-monitor-${Date.now()}`;
      redisCli(redis, kLockDb, 'ECHO', marker);
      await mon.waitForStdout(new RegExp(marker));
      return mon.stdout.filter((l) => ids.some((id) => l.includes(`[${kLockDb} `) &&
                                                        l.includes(`"SET" "${id}"`)));
    } finally {
      mon.signal('SIGTERM');
      await mon.waitExit();
    }
  };

  test('OpDataX rights: refusals without a lock key, a user load or a record', async () => {
    const shop = h.client(port, h.signedPrefix(kShop, kShopKey));
    await control.clearJournal();
    const before = record.records().length;
    const rows = [
      [{ 16: 1 }, '禁止操作道具: 16'],
      [{ 17: 1 }, '未被授权操作道具: 17'],
      [{ 15: 101 }, '道具操作超限: 15'],
      [{ 15: 1, 17: 1 }, '未被授权操作道具: 17'],
    ];
    const writes = await lockWrites([kOnline, 90001], async () => {
      for (const [data, want] of rows) {
        for (const user of [90001, kOnline]) {
          assert.deepEqual(await shop.invoke('OpDataX', ['add', user, data, 0, []]), [want, null],
                           JSON.stringify(data));
        }
      }
    });
    assert.deepEqual(writes, []);
    assert.deepEqual(await control.journal({}), []);
    assert.equal(pending(90001, 17), 0);
    assert.equal(record.records().length, before);
    // Within the rights the call goes on.
    const [msg] = await shop.invoke('OpDataX', ['add', 90001, { 15: 100 }, 0, []]);
    assert.equal(msg, 'ok');
    assert.equal(lockKey(90001), '0');
  });

  test('OpDataX offline increase: offline rows with ext columns, the answer and the records', async () => {
    const start = money(90001) + pending(90001, 15);
    const six = sixClient(77, 88, 99);
    const [msg, result] = await six.invoke('OpDataX', ['add', 90001, { 15: 5 }, 0, ['a', 'b', 'c']],
                                           { useHarmonyMap: true });
    assert.equal(msg, 'ok');
    const v = result.get(15);
    assert.deepEqual([v.before, v.value, v.after], [start, 5, start + 5]);
    assert.equal(sql("SELECT CONCAT_WS('/', ext, ext2, ext3) FROM web_tlogofflinepay WHERE userid=90001 AND value=5"),
                 'a/b/c');
    assert.equal(lockKey(90001), '0');
    const [query] = await record.waitFor({ topic: 'prop_query', value: { userid: '90001', ext2: 'b' } }, 1);
    assert.equal(query.json.app, kApp);
    assert.equal(query.json.app_id, '77');
    assert.equal(query.json.channel_id, '88');
    assert.equal(query.json.region, '99');
    assert.equal(query.json.ip, '127.0.0.1');
    const [prop] = await record.waitFor({ topic: 'prop', value: { userid: '90001', ext3: 'c' } }, 1);
    assert.deepEqual([prop.json.dataid, prop.json.value, prop.json.before, prop.json.after],
                     ['15', '5', String(start), String(start + 5)]);
    await h.poll('the log-service records', () => {
      const got = h.dumpedRecords(dump).filter((r) => r.contents && r.contents.ext2 === 'b');
      return got.length >= 2 ? got : undefined;
    });
    // appid 0 and region 0 keep the stored values (app_id 11, channel_id 22, City 4403).
    const [msg2] = await sixClient(0, 0, 0).invoke('OpDataX', ['add', 90001, { 15: 1 }, 0, ['keep']]);
    assert.equal(msg2, 'ok');
    const [kept] = await record.waitFor({ topic: 'prop_query', value: { userid: '90001', ext: 'keep' } }, 1);
    assert.deepEqual([kept.json.app_id, kept.json.channel_id, kept.json.region], ['11', '22', '4403']);
  });

  test('OpDataX store refusals and the options bits', async () => {
    const call = (user, data, options = 0) => invoke('OpDataX', ['sub', user, data, options, []]);
    assert.deepEqual(await call(kRoomUser, { 15: -1 }), ['正在游戏房间内，无法操作道具', null]);
    const [ok, r] = await call(kRoomUser, { 15: -1 }, 2);
    assert.equal(ok, 'ok');
    assert.equal(r.get(15).after, r.get(15).before - 1);
    assert.deepEqual(await call(90002, { 15: 1 }, 1), ['必须登录才能操作', null]);
    assert.deepEqual(await call(90002, {}), ['操作道具为空', null]);
    assert.deepEqual(await call(999999, { 15: 1 }), ['user not exist', null]);
    // 33 distinct ids: the store's refusal, no change request.
    await control.clearJournal();
    const many = {};
    for (let i = 0; i < 33; i++) many[2000 + i] = 1;
    const [refused, none] = await call(kOnline, many);
    assert.ok(refused.startsWith('action prop more than 32'), refused);
    assert.equal(none, null);
    assert.deepEqual(await control.journal({ request: '/user/opdata' }), []);
    assert.deepEqual(await control.journal({ request: '/user/opdataex' }), []);
    // An effort change for a user without an effort row.
    assert.deepEqual(await call(90002, { 1: 5 }), ['effort row not exist: 90002', null]);
    // Amounts that would wrap: refused, nothing applied.
    const wrap = await rawCall('OpDataX', argBytes(5, (w) => {
      w.writeString('add'); w.writeInteger(90005);
      w.serialize(new Map([[15, 1]])); w.writeInteger(0); w.serialize([]);
    }));
    assert.match(wrap, /^Ra2\{s2"ok"/);
    const edge = await rawCall('OpDataX', `a5{s3"add"i90005;m1{i15;l9223372036854775807;}0a{}}`);
    assert.match(edge, /overflow|Out of range/, edge);
    assert.equal(pending(90005, 15), 1);
    for (const id of [kRoomUser, 90002, 90005, kOnline]) assert.equal(lockKey(id), '0', String(id));
    // Bits other than 1 and 2 go to the operation unchanged.
    const [six] = await call(90007, { 15: 3 }, 6);
    assert.equal(six, 'ok');
    assert.equal(sql('SELECT options FROM web_tlogofflinepay WHERE userid=90007 AND value=3'), '6');
  });

  test('OpDataX half applied: "completed part", logged, and the applied part stays', async () => {
    // 90002 has no effort row: the money row is written, the effort write fails.
    const before = pending(90002, 15);
    const [msg, result] = await invoke('OpDataX', ['add', 90002, { 15: 1, 1: 1 }, 0, []]);
    assert.deepEqual([msg, result], ['completed part', null]);
    assert.equal(pending(90002, 15), before + 1);
    const line = server.logs().find((r) => String(r.msg).startsWith('[OpDataX] completed part, userid: 90002'));
    assert.ok(line, server.tail());
    assert.match(line.msg, /, uuid: [0-9a-f]{32}, applied: 15:\d+\/1\/\d+, not applied: 1, error: effort row not exist: 90002$/);
    assert.equal(lockKey(90002), '0');
  });

  test('OpDataX bad maps fail before the method; huge ext and opType get a clear answer', async () => {
    const before = pending(90005, 15);
    for (const args of ['a5{s3"add"i90005;m1{s1"x"1}0a{}}', 'a5{s3"add"i90005;m1{i15;s1"y"}0a{}}']) {
      const reply = await rawCall('OpDataX', args);
      assert.match(reply, /^Es\d+"can't convert string/, `${args}: ${reply}`);
    }
    assert.equal(pending(90005, 15), before);
    const big = 'x'.repeat(1 << 20);
    const [m1] = await invoke('OpDataX', ['add', 90005, { 15: 1 }, 0, [big]]);
    assert.ok(typeof m1 === 'string' && m1.length > 0);
    const thousands = Array.from({ length: 3000 }, (_, i) => `e${i}`);
    const [m2] = await invoke('OpDataX', ['add', 90005, { 15: 1 }, 0, thousands]);
    assert.ok(typeof m2 === 'string' && m2.length > 0);
    const [m3] = await invoke('OpDataX', ['', 90005, { 15: 1 }, 0, []]);
    assert.ok(typeof m3 === 'string' && m3.length > 0);
    assert.equal(lockKey(90005), '0');
  });

  test('OpDataX authenticated by an argument map: the map cannot fill opType', async () => {
    const ts = String(Math.floor(Date.now() / 1000));
    const auth = { app: kApp, ts, sign: h.md5(`${kApp}&OpDataX&${ts}&${kKey}`) };
    const r = await h.outcome(h.client(port).invoke('OpDataX', [auth, 'add', 90001, { 15: 1 }, 0, []]));
    assert.deepEqual(r, { ok: false, error: "can't convert map[interface {}]interface {} to string" });
    assert.equal(lockKey(90001), '0');
  });

  test('concurrent OpDataX +1 on one user: applied exactly as often as answered "ok"', async () => {
    const id = 90005;
    const start = (await invoke('GetProp', [id, [15]])).get(15);
    const clients = Array.from({ length: 8 }, () => h.client(port, prefix()));
    const answers = await Promise.all(Array.from({ length: 24 }, (_, i) =>
      clients[i % clients.length].invoke('OpDataX', ['add', id, { 15: 1 }, 0, [`c${i}`]])));
    const okCount = answers.filter(([m]) => m === 'ok').length;
    for (const [m, r] of answers) {
      if (m === 'ok') continue;
      assert.ok(m === 'user not exist' || m === 'failed to add oplock', m);
      assert.equal(r, null);
    }
    assert.ok(okCount >= 1);
    assert.equal(lockKey(id), '0');
    assert.equal((await invoke('GetProp', [id, [15]])).get(15), start + okCount);
  });

  test('a caller that leaves mid-call does not stop the operation or leave the lock', async () => {
    const id = 90006;
    const before = pending(id, 15);
    const conn = await h.RawConn.open(port);
    // An increase for an offline user whose lock the test holds for one second: the call waits.
    redisCli(redis, kLockDb, 'SET', String(id), String(BigInt(Date.now()) * 1000000n), 'EX', '1');
    conn.sock.write((() => {
      const body = Buffer.concat([prefix(), Buffer.from(`Cs7"OpDataX"a5{s3"add"i${id};m1{i15;1}0a{}}z`)]);
      const head = Buffer.alloc(4);
      head.writeUInt32BE(body.length);
      return Buffer.concat([head, body]);
    })());
    conn.close();
    // The lock lapses after a second, inside the lookup's wait: the call goes on without its
    // caller and applies the change once, then releases its own lock.
    await h.poll('the offline row', () => (pending(id, 15) === before + 1 ? true : undefined), 20000);
    await h.poll('the lock to go', () => (lockKey(id) === '0' ? true : undefined), 20000);
    assert.equal(pending(id, 15), before + 1);
  });

  test('GetProp: stored plus pending offline; online through /user/opdata; a held lock gives null', async () => {
    const p = await invoke('GetProp', [90003, [15, 14, 251]]);
    assert.deepEqual([p.get(15), p.get(14), p.get(251)], [50, 200, 5]);
    await control.clearJournal();
    const on = await invoke('GetProp', [kOnline, [15]]);
    assert.equal(on.get(15), 500);
    assert.equal((await control.journal({ request: '/user/opdata' })).length, 1);
    const many = Array.from({ length: 33 }, (_, i) => 2000 + i);
    assert.equal(await invoke('GetProp', [90003, many]), null);
    assert.ok(server.logs().some((r) => String(r.msg).startsWith('道具获取失败: (userid: 90003)')));
    // A fresh stamp set by another holder: null after the wait inside the lookup, the key stays.
    redisCli(redis, kLockDb, 'SET', '90003', String(BigInt(Date.now()) * 1000000n), 'EX', '5');
    const t0 = Date.now();
    assert.equal(await invoke('GetProp', [90003, [15]]), null);
    assert.ok(Date.now() - t0 >= 1000, `answered after ${Date.now() - t0} ms`);
    assert.equal(lockKey(90003), '1');
    redisCli(redis, kLockDb, 'DEL', '90003');
    assert.equal(await invoke('GetProp', [999999, [15]]), null);
  });

  test('online: prop replies that leave out an id give no "ok"; a failed read is no value', async () => {
    const before = await invoke('GetProp', [kOnline, [14, 15]]);
    // Every prop reply (the read before the change and the change's) claims one entry of the
    // two asked for.
    await control.script({ request: '/user/opdata', count: 1 });
    let answer;
    try {
      answer = await invoke('OpDataX', ['add', kOnline, { 14: 1, 15: 1 }, 0, []]);
    } finally {
      await control.clearScripts('/user/opdata');
    }
    assert.notEqual(answer[0], 'ok', JSON.stringify(answer));
    assert.equal(lockKey(kOnline), '0');
    // The read of the live values fails: no values, not the stored ones.
    await control.script({ request: '/user/opdata', fault: 'short', short_len: 3 });
    let read;
    try {
      read = await invoke('GetProp', [kOnline, [15]]);
    } finally {
      await control.clearScripts('/user/opdata');
    }
    assert.equal(read, null);
    const after = await invoke('GetProp', [kOnline, [14, 15]]);
    assert.ok(after instanceof Map && before instanceof Map);
  });

  test('online user the hall server calls "unlogin": the offline change, its record "is_online" "0"', async () => {
    const before = pending(kOnline, 15);
    await control.script({ request: '/user/opdata', result: 2 });
    let answer;
    try {
      answer = await invoke('OpDataX', ['add', kOnline, { 15: 3 }, 0, ['unlogin-case']]);
    } finally {
      await control.clearScripts('/user/opdata');
    }
    assert.equal(answer[0], 'ok', JSON.stringify(answer));
    assert.equal(pending(kOnline, 15), before + 3);
    const [prop] = await record.waitFor({ topic: 'prop', value: { userid: String(kOnline), ext: 'unlogin-case' } }, 1);
    assert.equal(prop.json.is_online, '0', JSON.stringify(prop.json));
  });

  test('GetEffortEx daily and not; "user not exist"', async () => {
    // The packed lists: ids 1 = 10, 2 = 20; daily 1 = 3.
    sql('REPLACE INTO tuserefforttable (UserID, effortData, dailyData) VALUES (90001, ' +
        "x'00000000000000000a000000000000001400000000000000', x'00000000000000000300000000000000')");
    const [m1, all] = await invoke('GetEffortEx', [90001, [1, 2], false]);
    assert.equal(m1, 'ok');
    assert.ok(all instanceof Map, String(all));
    assert.deepEqual([all.get(1), all.get(2)], [10, 20]);
    const [m2, daily] = await invoke('GetEffortEx', [90001, [1, 2], true]);
    assert.equal(m2, 'ok');
    assert.ok(daily instanceof Map, String(daily));
    assert.equal(daily.get(1), 3);  // the daily list, not the other
    // Online, the flag reaches the request.
    for (const flag of [true, false]) {
      await control.clearJournal();
      const [m3] = await invoke('GetEffortEx', [kOnline, [1], flag]);
      assert.equal(m3, 'ok');
      const ex = await control.journal({ request: '/user/opdataex' });
      assert.equal(ex.length, 1);
      assert.equal(ex[0].fields.Daily, flag ? '1' : '0', JSON.stringify(ex[0]));
    }
    assert.deepEqual(await invoke('GetEffortEx', [999999, [1], false]), ['user not exist', null]);
  });

  test('quiet methods leave no call-log record; the others do; "userinfo" is not bound', async () => {
    const marker = 424242;
    for (const m of ['UserInfo', 'GetProp', 'GetEffortEx']) {
      const args = m === 'UserInfo' ? [marker] : m === 'GetProp' ? [marker, [15]] : [marker, [1], false];
      await invoke(m, args);
    }
    await invoke('UserToken', [marker]);
    await invoke('UserInfoNoLoginData', [marker]);
    const logged = await h.poll('the UserInfoNoLoginData record', () => {
      const got = h.dumpedRecords(dump).filter((r) => r.contents && String(r.contents.cmd).includes(String(marker)));
      return got.some((r) => r.contents.name === 'UserInfoNoLoginData') ? got : undefined;
    });
    assert.deepEqual(logged.map((r) => r.contents.name), ['UserInfoNoLoginData']);
    const r = await h.outcome(c.invoke('userinfo', [90001]));
    assert.deepEqual(r, { ok: false, error: '(m1) 接口不存在 [userinfo]' });
  });

  test('with save_all_call_log switched on the quiet methods are logged; the statistics list bound names only', async () => {
    const manage = async (target) => {
      const res = await fetch(`http://127.0.0.1:${mgmt}${target}`,
                              { headers: { 'X-Manager-Token': 'methods-e2e-token' } });
      assert.equal(res.status, 200, target);
      return res.text();
    };
    assert.equal(await manage('/saveallcalllogtoggle'), 'Current: true\n');
    try {
      const marker = 434343;
      await invoke('UserInfo', [marker]);
      await invoke('GetProp', [marker, [15]]);
      await invoke('UserToken', [marker]);
      await invoke('GetEffortEx', [marker, [1], false]);
      const names = ['GetEffortEx', 'GetProp', 'UserInfo', 'UserToken'];
      const logged = await h.poll('the four quiet records', () => {
        const got = h.dumpedRecords(dump).filter((r) => r.contents && String(r.contents.cmd).includes(String(marker)));
        return got.length >= names.length ? got : undefined;
      });
      assert.deepEqual(logged.map((r) => r.contents.name).sort(), names);
    } finally {
      assert.equal(await manage('/saveallcalllogtoggle'), 'Current: false\n');
    }
    // "userinfo" is timed under its own name but has no call count, so the report leaves it out.
    await h.outcome(c.invoke('userinfo', [90001]));
    const info = JSON.parse(await manage('/info.json'));
    assert.equal(info.api.userinfo, undefined);
    assert.ok(info.api.UserInfo.count >= 1, JSON.stringify(info.api.UserInfo));
  });

  const servers = () => [server];
  await h.finishCases(cases, {
    servers,
    stop: async () => {
      let failed = 0;
      server.signal('SIGTERM');
      if ((await server.waitExit()) !== 0) failed++;
      for (const p of [center, platform, kafka, sls]) {
        p.signal('SIGTERM');
        await p.waitExit();
      }
      return failed;
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
