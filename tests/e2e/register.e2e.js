// Registration, guest login, activation and promotion data on the real kovoserver, called with
// the public hprose client: the rows the user store writes, the registration record of the log
// service, the "register", "login2" and "promotion" messages read back from the Kafka mock
// cluster, and the platform requests in the fake platform's journal.
//   node register.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKEKAFKA
// Uses the fixed names sensitive.*, main.apps and databases 0 and 1 of the test Redis (the ctest
// resource lock kovo_fixed_names); every name and pair it makes is its own.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');
const { KafkaRecord } = require('./kafka_record');

const [serverBin, centerBin, slsBin, platformBin, kafkaBin] = process.argv.slice(2);
const kApp = 'reg';
const kKey = 'reg-e2e-key';
const kMethods = ['Register', 'RegisterGuest', 'GuestLogin', 'Activate', 'InsertPromotionData',
                  'UpdatePromotionData', 'Maintain', 'UserInfoNoLoginData', 'BanAccount',
                  'UnbanAccount'];
const kDefaultUserFrom = 3;
const kPassword = '00112233445566778899AABBCCDDEEFF';
// How long an event may take to reach the record on a loaded machine.
const kEventWait = 60000;

// The JSON text Go's encoder writes for a map of texts: keys sorted, no blanks, <, > and & escaped.
function goJSON(obj) {
  const body = Object.keys(obj).sort().map((k) => `${JSON.stringify(k)}:${JSON.stringify(obj[k])}`);
  return `{${body.join(',')}}`.replace(/</g, '\\u003c').replace(/>/g, '\\u003e')
    .replace(/&/g, '\\u0026').replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
}

// Milliseconds of a local "2006-01-02 15:04:05" time in Asia/Shanghai (no daylight saving).
function shanghaiMillis(text) {
  return Date.parse(text.replace(' ', 'T') + '+08:00');
}

async function main() {
  const mysql = h.mysqlServer();
  const redisAddr = process.env.KOVO_TEST_REDIS;
  if (!mysql || !redisAddr) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const tag = `${process.pid}${Date.now() % 100000}`;
  const work = h.tempDir('kovo-e2e-register-');
  const mysqlDb = `kovo_e2e_register_${process.pid}`;
  const mariadb = (args, input) => execFileSync(
    'mariadb', ['-h', mysql.host, '-P', mysql.port, '-u', mysql.user, `-p${mysql.pass}`,
                '--protocol=TCP', '--default-character-set=utf8mb4', ...args], { input, stdio: ['pipe', 'pipe', 'pipe'] }).toString();
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  mariadb([mysqlDb], fs.readFileSync(path.join(__dirname, '..', 'sql', 'schema.sql')));
  mariadb([], fs.readFileSync(path.join(__dirname, '..', 'sql', 'main_apps.sql')));
  const sql = (q) => h.mysqlRun(mysql, `USE ${mysqlDb}; ${q}`);
  // The rows of a query as lists of texts (NULL as null).
  const rows = (q) => mariadb(['-N', '-B', mysqlDb, '-e', q]).split('\n').filter((l) => l !== '')
    .map((l) => l.split('\t').map((v) => (v === 'NULL' ? null : v)));
  const one = (q) => { const r = rows(q); return r.length ? r[0] : null; };
  const count = (q) => Number(rows(q)[0][0]);

  // Pairs of main.apps of this run only: one to change after its first lookup, one never there.
  const changedApp = 700000 + (process.pid % 100000);
  const missingApp = 900000 + (process.pid % 100000);
  h.mysqlRun(mysql, `INSERT INTO main.apps VALUES (${changedApp}, 1, 77, 11)`);
  const riskyPhone = `139${String(process.pid % 100000000).padStart(8, '0')}`;
  sql(`INSERT INTO tRiskPhone (phone, score) VALUES ('${riskyPhone}', 85.5)`);
  sql("INSERT INTO tblocklistdevice (devicecode, addtime) VALUES ('blocked-dev', NOW())");

  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'i', '--key-secret', 's', '--dump',
                                               path.join(work, 'sls.jsonl')]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const { platform, platformPort, control } = await startFakePlatform(platformBin);
  const kafkaFile = path.join(work, 'kafka.jsonl');
  const kafka = new h.Proc('fakekafka', kafkaBin, ['-topics', 'register,login2,promotion',
                                                   '-record', kafkaFile]);
  const kafkaAt = (await kafka.waitForStdout(/^bootstrap (\S+)$/))[1];
  await kafka.waitForStdout(/^ready$/);
  const record = new KafkaRecord(kafkaFile);
  const fakes = [sls, platform, kafka];

  const writeConfig = (dir, brand) => {
    fs.writeFileSync(path.join(dir, 'apps.yaml'),
                     `${kApp}:\n  name: Reg\n  key: ${kKey}\n  actions: [${kMethods.join(', ')}]\n`);
    fs.writeFileSync(path.join(dir, 'props.yaml'), '14: money\n');
    fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: ""
sensitive_key: "0123456789abcdef0123456789abcdef"
main_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 8}
web_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: main, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 4}
redis: {addr: "${redisAddr}", database: 7}
enable_user_cache: true
usercache: {addr: "${redisAddr}", pool_size: 4, key_timeout: 600}
kafka: {brokers: ["${kafkaAt}"]}
write_kafka: true
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: i, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-reg-e2e-${brand}, password: e2e-pass, version: 1, req_timeout: 5}
default_userfrom: ${kDefaultUserFrom}
db_brand_id: ${brand}
auto_check_risk: true
risk_score_reject: 80
risk_score_danger: 50
`);
  };
  const start = async (brand) => {
    const dir = path.join(work, `config-${brand}`);
    fs.mkdirSync(dir);
    writeConfig(dir, brand);
    const center = new h.Proc(`cfgcenter ${brand}`, centerBin, ['-dir', dir, '-port', '0', '-hold', '1000']);
    fakes.push(center);
    const at = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
    const port = await h.freePort();
    const s = new h.Proc(`kovoserver ${brand}`, serverBin, ['-port', String(port)], {
      cwd: h.tempDir('kovo-e2e-register-run-'),
      env: { ...process.env, TZ: 'Asia/Shanghai', cfgcenter_appid: 'kovo-reg-e2e', cfgcenter_ip: at,
             cfgcenter_namespaces: 'apps.yaml,props.yaml,server.yaml', cfgcenter_tagname: 'yaml' },
    });
    await s.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    return { s, port, c: h.client(port, h.signedPrefix(kApp, kKey)) };
  };
  const a = await start(1);
  const servers = [a.s];
  const call = (m, args, c = a.c) => h.outcome(c.invoke(m, args));
  // A raw request body (for values the client cannot write: a double 1234.0, NaN) with the prefix.
  const raw = async (body) => {
    const conn = await h.RawConn.open(a.port);
    try {
      return await conn.request(body, h.signedPrefix(kApp, kKey));
    } finally {
      conn.close();
    }
  };
  const slsRecords = () => h.dumpedRecords(path.join(work, 'sls.jsonl'));
  const waitSls = (what, pred) => h.poll(what, () => slsRecords().find(pred));
  const users = () => count('SELECT COUNT(*) FROM tusertable');
  const accountOf = (id) => one(`SELECT username, userfrom, HEX(password), devcode FROM sensitive.accounts WHERE userid=${id}`);
  const made = [];  // user ids of this run, removed from the shared accounts at the end

  const cases = [];
  const test = (n, fn) => cases.push([n, fn]);
  const u1 = `reg1_${tag}`;
  let u1ID = 0;
  let u1Regtime = '';

  test('Register without "ip" and with "userfrom" 0: rows, record, "register" and "login2"', async () => {
    const r = await call('Register', [{ username: u1, nickname: 'Nick<&>', password: kPassword,
                                        userfrom: 0, devicecode: 'dev-1', type: 'android',
                                        version: '1.2.3', source: 'web', app_id: 11, channel_id: 1,
                                        give: 5, city: '999999' }]);
    assert.ok(r.ok, r.error);
    assert.equal(r.value[1], 'ok');
    u1ID = r.value[0];
    made.push(u1ID);
    assert.ok(u1ID >= 100000, String(u1ID));
    assert.deepEqual(accountOf(u1ID), [u1, String(kDefaultUserFrom), kPassword, 'dev-1']);
    assert.deepEqual(one(`SELECT NickName, Money, devicecode, app_id, channel_id FROM tusertable WHERE ID=${u1ID}`),
                     ['Nick<&>', '5', 'dev-1', '11', '1']);
    // "city" is not one of the keys taken over.
    assert.deepEqual(one(`SELECT RegIP, City FROM tusertableex WHERE UserID=${u1ID}`), ['0', null]);

    const [reg] = await record.waitFor({ topic: 'register', value: { id: String(u1ID) } }, 1, kEventWait);
    u1Regtime = reg.json.regtime;
    assert.match(u1Regtime, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    const want = {
      id: String(u1ID), regtime: u1Regtime, app_id: '11', channel_id: '1', product_id: '501',
      devicecode: 'dev-1', regip: '0', type: 'android', version: '1.2.3', username: u1,
      nickname: 'Nick<&>', source: 'web', hasbadword: '0', userfrom: String(kDefaultUserFrom),
      give_money: '5', give_ingot: '0', give_redpack: '0', give_telcard: '0', give_roomcard: '0',
      give_diamond: '0', give_magic: '0',
    };
    assert.equal(reg.value, goJSON(want));
    assert.equal(reg.timestamp, shanghaiMillis(u1Regtime));
    const [login] = await record.waitFor({ topic: 'login2', value: { userid: String(u1ID) } }, 1, kEventWait);
    assert.equal(login.value, goJSON({
      event: '4', userid: String(u1ID), regtime: u1Regtime, appid: '11', channelid: '1',
      devicecode: 'dev-1', regip: '0', version: '1.2.3', username: u1, nickname: 'Nick<&>',
      userfrom: String(kDefaultUserFrom), source: 'web',
    }));
    assert.equal(login.timestamp, shanghaiMillis(u1Regtime));
    const logged = await waitSls('the registration record', (x) => x.logstore === 'register' &&
                                 x.contents.id === String(u1ID));
    assert.equal(logged.topic, 'kovo');
    assert.deepEqual(logged.contents, want);
    // The password is in no record and no event.
    assert.ok(!record.records().some((x) => x.value.includes(kPassword)));
    assert.ok(!slsRecords().some((x) => JSON.stringify(x).includes(kPassword)));
  });

  test('Register with "ip": the low 32 bits stored, the number in the record', async () => {
    const name = `reg_ip_${tag}`;
    const r = await call('Register', [{ username: name, nickname: 'ip', password: kPassword, ip: 16909060 }]);
    assert.ok(r.ok && r.value[1] === 'ok', JSON.stringify(r));
    made.push(r.value[0]);
    assert.equal(one(`SELECT RegIP FROM tusertableex WHERE UserID=${r.value[0]}`)[0], '16909060');
    const [reg] = await record.waitFor({ topic: 'register', value: { id: String(r.value[0]) } }, 1, kEventWait);
    assert.equal(reg.json.regip, '16909060');
    assert.equal(reg.json.product_id, '0');
  });

  test('username equal to nickname, Chinese text with an emoji', async () => {
    const name = `注册😀${tag}`;
    const r = await call('Register', [{ username: name, nickname: name, password: kPassword }]);
    assert.ok(r.ok && r.value[1] === 'ok', JSON.stringify(r));
    made.push(r.value[0]);
    assert.equal(accountOf(r.value[0])[0], name);
    assert.equal(one(`SELECT NickName FROM tusertable WHERE ID=${r.value[0]}`)[0], name);
    const [reg] = await record.waitFor({ topic: 'register', value: { id: String(r.value[0]) } }, 1, kEventWait);
    assert.equal(reg.json.username, name);
    assert.equal(reg.json.nickname, name);
  });

  test('Register refusals are answer pairs and create nothing', async () => {
    const before = users();
    const base = { username: `reg_ref_${tag}`, nickname: 'n', password: kPassword };
    const rows_ = [
      [{ ...base, username: '' }, '用户名不能为空'],
      [{ ...base, nickname: '' }, '昵称不能为空'],
      [{ ...base, password: '' }, '密码不能为空'],
      [{ ...base, devicecode: 5 }, 'devicecode不是有效的数据类型(string)'],
      [{ ...base, devicecode: 'blocked-dev' }, 'limited device'],
      [{ ...base, username: u1 }, 'user was exist'],
    ];
    for (const [params, want] of rows_) {
      assert.deepEqual(await call('Register', [params]), { ok: true, value: [0, want] }, want);
    }
    assert.equal(users(), before);
  });

  test('type faults are error replies and leave no rows', async () => {
    const before = users();
    const reg = { username: `reg_type_${tag}`, nickname: 'n', password: kPassword };
    const guest = { nickname: 'g' };
    const rows_ = [
      ['Register', { ...reg, username: 5 }, 'username不是有效的数据类型(string)'],
      ['Register', { ...reg, nickname: 5 }, 'nickname不是有效的数据类型(string)'],
      ['Register', { ...reg, password: [1] }, 'password不是有效的数据类型(string)'],
      ['Register', { ...reg, userfrom: 'x' }, 'userfrom不是有效的数据类型(int)'],
      ['Register', { ...reg, userfrom: 2147483648 }, 'userfrom不是有效的数据类型(int)'],
      ['Register', { ...reg, give: 1.5 }, 'give不是有效的数据类型(int)'],
      ['Register', { ...reg, type: 1 }, 'type不是有效的数据类型(string)'],
      ['Register', { ...reg, version: null }, 'version不是有效的数据类型(string)'],
      ['Register', { ...reg, source: 2 }, 'source不是有效的数据类型(string)'],
      ['Register', { ...reg, app_id: '11' }, 'app_id不是有效的数据类型(int)'],
      ['Register', { ...reg, channel_id: 1.5 }, 'channel_id不是有效的数据类型(int)'],
      ['RegisterGuest', { nickname: 7 }, 'nickname不是有效的数据类型(string)'],
      ['RegisterGuest', { ...guest, give: 'x' }, 'give不是有效的数据类型(int)'],
      ['RegisterGuest', { ...guest, devicecode: 5 }, 'devicecode不是有效的数据类型(string)'],
      ['RegisterGuest', { ...guest, userfrom: 'x' }, 'userfrom不是有效的数据类型(int)'],
      ['RegisterGuest', { ...guest, version: 3 }, 'version不是有效的数据类型(string)'],
    ];
    for (const [method, params, want] of rows_) {
      assert.deepEqual(await call(method, [params]), { ok: false, error: want }, `${method} ${want}`);
    }
    assert.equal(users(), before);
    assert.equal(count(`SELECT COUNT(*) FROM sensitive.accounts WHERE username='reg_type_${tag}'`), 0);
  });

  const guests = {};  // name -> id
  const registerGuest = async (params) => {
    const r = await call('RegisterGuest', [params]);
    assert.ok(r.ok && r.value[1] === 'ok', JSON.stringify(r));
    assert.match(r.value[0], /^[0-9a-f]{32}$/);
    const [[id]] = rows(`SELECT userid FROM sensitive.accounts WHERE username='${r.value[0]}' AND userfrom=1`);
    made.push(Number(id));
    guests[r.value[0]] = Number(id);
    return { name: r.value[0], id: Number(id) };
  };
  let g1 = null;

  test('RegisterGuest: generated name, every key to the store, "register" without "login2"', async () => {
    g1 = await registerGuest({ nickname: 'guest', devicecode: 'dev-g', username: 'ignored', city: '110000',
                               app_id: 12, channel_id: 1 });
    assert.deepEqual(accountOf(g1.id), [g1.name, '1', '', 'dev-g']);
    assert.deepEqual(one(`SELECT City, AvatarID FROM tusertableex JOIN tusertable ON ID=UserID WHERE UserID=${g1.id}`),
                     ['110000', '0']);
    const [reg] = await record.waitFor({ topic: 'register', value: { id: String(g1.id) } }, 1, kEventWait);
    assert.equal(reg.value, goJSON({
      id: String(g1.id), regtime: reg.json.regtime, app_id: '12', channel_id: '1', product_id: '502',
      devicecode: 'dev-g', regip: '0', type: '', version: '', username: g1.name, nickname: 'guest',
      source: '', hasbadword: '0', userfrom: '1', give_money: '0', give_ingot: '0', give_redpack: '0',
      give_telcard: '0', give_roomcard: '0', give_diamond: '0', give_magic: '0',
    }));
    assert.equal(reg.timestamp, shanghaiMillis(reg.json.regtime));
    await waitSls('the guest record', (x) => x.logstore === 'register' && x.contents.id === String(g1.id));
    assert.equal(record.find({ topic: 'login2', value: { userid: String(g1.id) } }).length, 0);
    assert.ok(!(await call('RegisterGuest', [{ nickname: '' }])).value[0]);
    assert.deepEqual(await call('RegisterGuest', [{ nickname: '' }]), { ok: true, value: ['', '昵称不能为空'] });
  });

  test('GuestLogin: ok with the record, device code, locked, none, two accounts', async () => {
    const ok = await call('GuestLogin', [g1.name, 'dev-g', 1]);
    assert.ok(ok.ok, ok.error);
    assert.equal(ok.value[0], 'ok');
    const u = JSON.parse(ok.value[1]);
    assert.equal(u.id, g1.id);
    assert.equal(u.nick, 'guest');
    assert.equal(u.devicecode, 'dev-g');
    assert.equal(u.username, '');
    assert.equal(u.LoginData, null);
    assert.deepEqual(Object.keys(u).slice(0, 6), ['result', 'msg', 'brandid', 'id', 'username', 'nick']);
    assert.ok(ok.value[1].endsWith('"LoginData":null}'), ok.value[1]);
    const no = (msg) => ({ ok: true, value: [msg, ''] });
    assert.deepEqual(await call('GuestLogin', [g1.name, 'dev-G', 1]), no('账号授权失败'));
    assert.deepEqual(await call('GuestLogin', [g1.name, 'dev-g', 2]), no('用户不存在'));
    assert.deepEqual(await call('GuestLogin', [`none_${tag}`, '', 1]), no('用户不存在'));
    // An empty device code matches an account registered without one.
    const g2 = await registerGuest({ nickname: 'nodev', devicecode: null });
    assert.equal((await call('GuestLogin', [g2.name, '', 1])).value[0], 'ok');
    sql(`UPDATE tusertable SET UserState=-1 WHERE ID=${g2.id}`);
    assert.deepEqual(await call('GuestLogin', [g2.name, '', 1]), no('用户已被锁定'));
    // A second account of the name and origin, whose user has no rows at all.
    h.mysqlRun(mysql, `INSERT INTO sensitive.accounts (userid, username, userfrom) VALUES (${g2.id + 1000000}, '${g2.name}', 1)`);
    made.push(g2.id + 1000000);
    assert.deepEqual(await call('GuestLogin', [g2.name, '', 1]), no('账号信息异常'));

    // A ban is written on the account row: the guest is refused until it is lifted.
    const g3 = await registerGuest({ nickname: 'banned', devicecode: 'dev-b' });
    assert.equal((await call('GuestLogin', [g3.name, 'dev-b', 1])).value[0], 'ok');
    assert.deepEqual(await call('BanAccount', [g3.id, g3.name, 1, -1, '2099-01-01 00:00:00', 'e2e']),
                     { ok: true, value: null });
    assert.deepEqual(await call('GuestLogin', [g3.name, 'dev-b', 1]), no('用户已被锁定'));
    assert.deepEqual(await call('UnbanAccount', [g3.id, g3.name, 1]), { ok: true, value: null });
    assert.equal((await call('GuestLogin', [g3.name, 'dev-b', 1])).value[0], 'ok');

    // A failed lookup is no "no such user" (a client would make a new guest).
    h.mysqlRun(mysql, 'RENAME TABLE sensitive.accounts TO sensitive.accounts_away');
    let failed;
    try {
      failed = await call('GuestLogin', [g3.name, 'dev-b', 1]);
    } finally {
      h.mysqlRun(mysql, 'RENAME TABLE sensitive.accounts_away TO sensitive.accounts');
    }
    assert.ok(failed.ok, failed.error);
    assert.match(failed.value[0], /^\[GuestLogin\] failed to query user: .*accounts/);
    assert.equal(failed.value[1], '');
    await a.s.waitForLog('error', /^\[GuestLogin\] failed to query user: /);
    assert.equal((await call('GuestLogin', [g3.name, 'dev-b', 1])).value[0], 'ok');
    // So is a failed read of the user's own rows.
    for (const table of ['tusertable', 'tusertableex']) {
      sql(`RENAME TABLE ${table} TO ${table}_away`);
      try {
        failed = await call('GuestLogin', [g3.name, 'dev-b', 1]);
      } finally {
        sql(`RENAME TABLE ${table}_away TO ${table}`);
      }
      assert.ok(failed.ok, failed.error);
      assert.match(failed.value[0], new RegExp(`^\\[GuestLogin\\] failed to query user: .*${table}'`), table);
      assert.equal(failed.value[1], '');
    }
    assert.equal((await call('GuestLogin', [g3.name, 'dev-b', 1])).value[0], 'ok');
  });

  const promotion = async (id) => (await record.waitFor({ topic: 'promotion', value: { id } }, 1, kEventWait))[0];
  test('InsertPromotionData: exact text, product lookup 11 -> 2, 12 -> 1, 13 -> 0, missing pair', async () => {
    assert.equal((await call('InsertPromotionData', [{ id: 5001, appid: 11, channelid: 1, __action__: 'x',
                                                       name: '<a&b>' }])).value, 'ok');
    assert.equal((await promotion(5001)).value,
                 '{"__action__":"insert","appid":11,"channelid":1,"id":5001,"name":"\\u003ca\\u0026b\\u003e",' +
                 '"platform":2,"productid":501,"reg_productid":501}');
    const rows_ = [[5002, 12, 1, 502, 1], [5003, 13, 1, 503, 0], [5004, missingApp, 1, 0, 0],
                   [5005, '11', '1', 501, 2], [5006, 11.0, 1, 501, 2]];
    for (const [id, appid, channelid, product, platform_] of rows_) {
      assert.equal((await call('InsertPromotionData', [{ id, appid, channelid }])).value, 'ok');
      const m = (await promotion(id)).json;
      assert.deepEqual([m.productid, m.platform, m.reg_productid], [product, platform_, product], String(id));
    }
    // Unreadable pairs answer 0 without a lookup.
    assert.equal((await call('InsertPromotionData', [{ id: 5007, appid: [1], channelid: 1 }])).value, 'ok');
    assert.deepEqual((await promotion(5007)).json.productid, 0);
  });

  test('a main.apps row changed after its first lookup is not seen', async () => {
    assert.equal((await call('InsertPromotionData', [{ id: 5101, appid: changedApp, channelid: 1 }])).value, 'ok');
    assert.equal((await promotion(5101)).json.productid, 77);
    h.mysqlRun(mysql, `UPDATE main.apps SET product_id=78, platform_id=12 WHERE app_id=${changedApp}`);
    assert.equal((await call('InsertPromotionData', [{ id: 5102, appid: changedApp, channelid: 1 }])).value, 'ok');
    const m = (await promotion(5102)).json;
    assert.deepEqual([m.productid, m.platform], [77, 2]);
    // The missing pair stays missing even once it is there.
    h.mysqlRun(mysql, `INSERT INTO main.apps VALUES (${missingApp}, 1, 79, 11)`);
    assert.equal((await call('InsertPromotionData', [{ id: 5103, appid: missingApp, channelid: 1 }])).value, 'ok');
    assert.equal((await promotion(5103)).json.productid, 0);
  });

  test('promotion refusals; ids of every kind; NaN sends nothing', async () => {
    const refusals = [[{}, 'id empty'], [{ id: 0 }, 'id invalid'], [{ id: '5' }, 'id invalid'],
                      [{ id: 0.5 }, 'id invalid'], [{ id: -0.9 }, 'id invalid'], [{ id: null }, 'id invalid']];
    for (const [data, want] of refusals) {
      assert.equal((await call('InsertPromotionData', [data])).value, want, JSON.stringify(data));
    }
    assert.equal((await call('InsertPromotionData', [{ id: -5201 }])).value, 'ok');
    assert.equal((await promotion(-5201)).json.__action__, 'insert');
    assert.equal((await call('InsertPromotionData', [{ id: 5202.5 }])).value, 'ok');
    assert.match((await promotion(5202.5)).value, /"id":5202\.5,/);
    // 1234.0 as a double (the client writes it as an integer), NaN and infinity: raw requests.
    assert.equal(h.replyText(await raw('Cs19"InsertPromotionData"a1{m1{s2"id"d5203.0;}}z')).text, 'ok');
    assert.match((await promotion(5203)).value, /"id":5203,/);
    for (const v of ['N', 'I+', 'I-']) {
      assert.deepEqual(h.replyText(await raw(`Cs19"InsertPromotionData"a1{m1{s2"id"${v}}}z`)),
                       { kind: 'R', text: 'id invalid' });
    }
    assert.deepEqual(h.replyText(await raw('Cs19"InsertPromotionData"a1{m2{s2"id"i5204;s1"x"N}}z')),
                     { kind: 'R', text: 'json: unsupported value: NaN' });
    assert.deepEqual(h.replyText(await raw('Cs19"UpdatePromotionData"a2{i5205;m1{s1"x"I+}}z')),
                     { kind: 'R', text: 'json: unsupported value: +Inf' });
    // A later message arrives, the refused ones never do (one partition keeps the order).
    assert.equal((await call('InsertPromotionData', [{ id: 5206 }])).value, 'ok');
    await promotion(5206);
    assert.equal(record.find({ topic: 'promotion', value: { id: 5204 } }).length, 0);
    assert.equal(record.find({ topic: 'promotion', value: { id: 5205 } }).length, 0);
  });

  test('UpdatePromotionData: "id" and "__action__" replaced; refusals', async () => {
    assert.equal((await call('UpdatePromotionData', [5301, { sex: 1, region: 110000, id: 9, __action__: 'x' }])).value, 'ok');
    assert.equal((await promotion(5301)).value, '{"__action__":"update","id":5301,"region":110000,"sex":1}');
    assert.equal((await call('UpdatePromotionData', [0, { sex: 1 }])).value, 'id invalid');
    assert.equal((await call('UpdatePromotionData', [5302, {}])).value, 'data empty');
    assert.equal((await call('UpdatePromotionData', [5302, null])).value, 'data empty');
  });

  test('Activate: guest to named account, offline, no platform request', async () => {
    const g = await registerGuest({ nickname: 'act', devicecode: 'dev-a' });
    await control.clearJournal();
    const name = `act_${tag}`;
    const r = await call('Activate', [g.id, { username: name, password: kPassword, idcard: '110101199003070011',
                                               phone: '13800000001', realname: 'ignored' }]);
    assert.deepEqual(r, { ok: true, value: 'ok' });
    assert.deepEqual(accountOf(g.id), [name, String(kDefaultUserFrom), kPassword, 'dev-a']);
    assert.deepEqual(one(`SELECT IDCard, MobilePhone, FirstMobilePhone, RealName FROM tusertableex WHERE UserID=${g.id}`),
                     ['110101199003070011', '13800000001', '13800000001', null]);
    // The cached record carries the new values.
    const info = await call('UserInfoNoLoginData', [g.id]);
    assert.ok(info.ok, info.error);
    const u = JSON.parse(info.value);
    assert.deepEqual([u.idcard, u.mobilephone, u.firstmobilephone],
                     ['110101199003070011', '13800000001', '13800000001']);
    assert.equal((await control.journal({ request: '/user/changetype' })).length, 0);
  });

  test('Activate refusals: no user, no guest account, name taken, type faults', async () => {
    assert.deepEqual(await call('Activate', [0, { username: 'x' }]), { ok: true, value: 'user not exist' });
    assert.deepEqual(await call('Activate', [u1ID, { username: `other_${tag}`, password: kPassword }]),
                     { ok: true, value: `no guest account, userid: ${u1ID}` });
    const g = await registerGuest({ nickname: 'taken' });
    assert.deepEqual(await call('Activate', [g.id, { username: u1, password: kPassword }]),
                     { ok: true, value: 'username was exist' });
    for (const [params, want] of [[{ username: 5 }, 'username不是有效的数据类型(string)'],
                                  [{ username: 'abcdefg', password: 5 }, 'password不是有效的数据类型(string)'],
                                  [{ username: 'abcdefg', idcard: 5 }, 'idcard不是有效的数据类型(string)'],
                                  [{ username: 'abcdefg', phone: [] }, 'phone不是有效的数据类型(string)'],
                                  [{ username: 'abcdefg', userfrom: '3' }, 'userfrom不是有效的数据类型(int)']]) {
      assert.deepEqual(await call('Activate', [g.id, params]), { ok: false, error: want });
    }
    assert.deepEqual(accountOf(g.id), [g.name, '1', '', null]);
  });

  const activateOnline = async (c, userfrom) => {
    const g = await registerGuest({ nickname: 'online' });
    await control.addUser({ id: g.id, nick: 'online' });
    const name = `on_${tag}_${userfrom}`;
    const params = { username: name, password: kPassword };
    if (userfrom !== undefined) params.userfrom = userfrom;
    assert.deepEqual(await call('Activate', [g.id, params], c), { ok: true, value: 'ok' });
    const entries = await control.waitJournal({ request: '/user/changetype' }, 1, kEventWait);
    const mine = entries.filter((e) => Object.values(e.fields).includes(String(g.id)));
    assert.equal(mine.length, 1, JSON.stringify(entries));
    await control.offline(g.id);
    return { g, name, fields: mine[0].fields };
  };

  // The platform link writes the request as "UserID", "UserName", "Pwd" (lower-case hex),
  // "UserType" (the origin) and "ClientType" (is_tolvane).
  test('Activate of an online user sends "/user/changetype" (is_tolvane "0" with db_brand_id 1)', async () => {
    await control.clearJournal();
    const { g, fields, name } = await activateOnline(a.c, undefined);
    assert.deepEqual([fields.UserID, fields.UserName, fields.Pwd, fields.UserType, fields.ClientType],
                     [String(g.id), name, kPassword.toLowerCase(), '0', '0']);
  });

  test('Activate with db_brand_id 2 sends is_tolvane "1" and the caller\'s userfrom', async () => {
    const registrations = () => platform.stdout.filter((l) => /^gateway registration/.test(l)).length;
    const before = registrations();
    const b = await start(2);
    servers.push(b.s);
    // Its requests reach the platform once its gateway link is registered.
    await platform.waitFor('the second gateway registration', () => (registrations() > before ? true : undefined), 60000);
    await control.clearJournal();
    const { g, fields } = await activateOnline(b.c, 5);
    assert.deepEqual([fields.UserID, fields.UserType, fields.ClientType], [String(g.id), '5', '1']);
    assert.equal(accountOf(g.id)[1], '5');
  });

  test('Activate to a risky phone-shaped name closes the user without an outside call', async () => {
    const g = await registerGuest({ nickname: 'risky' });
    await control.clearJournal();
    assert.deepEqual(await call('Activate', [g.id, { username: riskyPhone, password: kPassword }]),
                     { ok: true, value: 'ok' });
    assert.equal(one(`SELECT UserState FROM tusertable WHERE ID=${g.id}`)[0], '-88');
    const locks = await control.waitJournal({ request: '/user/lock' }, 1, kEventWait);
    assert.ok(locks.some((e) => Object.values(e.fields).includes(String(g.id))), JSON.stringify(locks));
    // No risk service is configured: a score that had to be asked for would have failed.
    assert.ok(!a.s.stderr.some((l) => l.includes('saf client not init')), a.s.tail());
  });

  test('maintenance on answers its message and creates nothing; off registers again', async () => {
    assert.deepEqual(await call('Maintain', [true, '维护中']), { ok: true, value: null });
    const before = users();
    try {
      assert.deepEqual(await call('Register', [{ username: `maint_${tag}`, nickname: 'm', password: kPassword }]),
                       { ok: true, value: [0, '维护中'] });
      assert.deepEqual(await call('RegisterGuest', [{ nickname: 'm' }]), { ok: true, value: ['', '维护中'] });
      assert.equal(users(), before);
    } finally {
      assert.ok((await call('Maintain', [false, ''])).ok);
    }
    const r = await call('Register', [{ username: `maint_${tag}`, nickname: 'm', password: kPassword }]);
    assert.equal(r.value[1], 'ok');
    made.push(r.value[0]);
  });

  test('concurrent Register calls of one name make one account', async () => {
    const name = `race_${tag}`;
    const params = { username: name, nickname: 'race', password: kPassword };
    const answers = await Promise.all([1, 2, 3, 4].map(() => call('Register', [params])));
    const oks = answers.filter((x) => x.ok && x.value[1] === 'ok');
    for (const x of oks) made.push(x.value[0]);
    assert.equal(oks.length, 1, JSON.stringify(answers));
    assert.equal(count(`SELECT COUNT(*) FROM sensitive.accounts WHERE username='${name}'`), 1);
    for (const x of answers.filter((y) => !(y.ok && y.value[1] === 'ok'))) {
      assert.deepEqual(x, { ok: true, value: [0, 'user was exist'] });
    }
    const [[id]] = rows(`SELECT userid FROM sensitive.accounts WHERE username='${name}'`);
    await record.waitFor({ topic: 'register', value: { id } }, 1, kEventWait);
    // The two topics reach the record each in its own time.
    await record.waitFor({ topic: 'login2', value: { username: name } }, 1, kEventWait);
    assert.equal(record.find({ topic: 'register', value: { username: name } }).length, 1);
    assert.equal(record.find({ topic: 'login2', value: { username: name } }).length, 1);
  });

  await h.finishCases(cases, {
    servers: () => servers,
    stop: async () => {
      for (const s of servers) s.signal('SIGTERM');
      await Promise.all(servers.map((s) => s.waitExit(30000).catch(() => {})));
      for (const p of fakes) p.signal('SIGTERM');
      await Promise.all(fakes.map((p) => p.waitExit(30000).catch(() => {})));
    },
    cleanup: () => {
      try {
        if (made.length) h.mysqlRun(mysql, `DELETE FROM sensitive.accounts WHERE userid IN (${made.join(',')})`);
        h.mysqlRun(mysql, `DELETE FROM main.apps WHERE app_id IN (${changedApp}, ${missingApp})`);
      } catch {
        // the database server may be gone already
      }
      h.removeRunData({ mysql, mysqlDb, work });
    },
  });
}

h.runMain(main);
