// The maintenance, user-control and service methods through the real binary with the public
// hprose client: the fake platform (its journal over the control port), tools/fakekafka with its
// record, the fake log service with its dump and seeded logins, the fake SMS gateway, a dictionary
// served here and the sample IP databases served by tools/fakefiles.
//
//   node control.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKEKAFKA FAKESMS FAKEFILES
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');
const { KafkaRecord, startFakeKafka } = require('./kafka_record');

const [serverBin, centerBin, slsBin, platformBin, kafkaBin, smsBin, filesBin] =
  process.argv.slice(2);

const kApp = 'ctl';
const kKey = 'ctl-app-key-1';
const kSmsSecret = 'e2e-sms-secret';
const kMethods = ['Kick', 'Dissolve', 'LockUser', 'UnlockUser', 'CmdMsg', 'SysMsg', 'LuaCMD',
                  'MLuaCMD', 'RoomShell', 'SmsCaptcha', 'HasBadWord', 'RemoveBadWord',
                  'WriteKafka', 'InsertSLS', 'IPInfoJSON', 'Maintain', 'GetPkgGameNames',
                  'SystemUserCount', 'SaveHallUserToWechatBlackList', 'PingIP'];

const { mysqlFile } = h;

// The WeChat login cache's Redis database (the black list "wechat_blacklist").
const kWechatDb = 10;
// 2024-03-01 12:30 and 13:30 in the tests' zone (Asia/Shanghai), as Unix seconds.
const kStart = 1709267400;
const kEnd = 1709271000;

function redisCli(addr, db, ...args) {
  const [host, port] = addr.split(':');
  return execFileSync('redis-cli', ['-h', host, '-p', port, '-n', String(db), ...args],
                      { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
}

// The requests tools/fakesms received, as their forms.
async function smsRequests(smsUrl) {
  const res = await fetch(new URL('/requests', smsUrl));
  return res.json();
}

// The city record the sample database holds for 1.2.3.0/24 in "CN", in the answer's key order.
const kHangzhou = {
  country_name: '中国', region_name: '浙江', city_name: '杭州', owner_domain: 'example.cn',
  isp_domain: '电信', latitude: '30.287459', longitude: '120.153576', timezone: 'Asia/Shanghai',
  utc_offset: 'UTC+8', china_admin_code: '330100', idd_code: '86', country_code: 'CN',
  continent_code: 'AP', idc: 'IDC', base_station: 'WIFI', country_code3: 'CHN',
  european_union: '否', currency_code: 'CNY', currency_name: '人民币', anycast: '否',
};

// A dictionary served over HTTP on 127.0.0.1; resolves with its URL.
function serveDictionary(words) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(words.join('\n') + '\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ server, url: `http://127.0.0.1:${server.address().port}/dict.txt` });
  }));
}

async function main() {
  const { mysql, redis } = h.testServices();
  const work = h.tempDir('kovo-e2e-ctl-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_ctl_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'web_defense.sql'));
  const online = 10000 + (process.pid % 50000) * 2;
  h.mysqlRun(mysql, `INSERT INTO ${mysqlDb}.tusertable (ID, UserName) VALUES (${online}, 'u${online}');` +
                    `INSERT INTO ${mysqlDb}.tusertableex (UserID) VALUES (${online})`);
  h.mysqlRun(mysql, 'DELETE FROM defense.game_list; DELETE FROM defense.game_pkg;' +
                    "INSERT INTO defense.game_pkg (id, product_id, app_id, channel_id, version) VALUES (7, 1, 2, 3, '1.0');" +
                    "INSERT INTO defense.game_list (pkg_id, game_id, name) VALUES (7, 501, '斗地主'), (7, 502, '麻将')");

  const dict = await serveDictionary(['赌博', '法轮', 'abc']);
  const filesDir = path.join(work, 'files');
  fs.mkdirSync(filesDir);
  const files = new h.Proc('fakefiles', filesBin, ['--ipdb-cn', path.join(filesDir, 'cn.ipdb'),
                                                   '--ipdb-en', path.join(filesDir, 'en.ipdb'),
                                                   '--dir', filesDir]);
  const filesUrl = (await files.waitForStdout(/^fakefiles listening on (\S+)$/))[1];
  // Logins of hall 7 inside the black list's range (30002 twice), of another hall, and after it.
  const logins = [[kStart + 10, 7, 30002], [kStart + 20, 7, 30001], [kStart + 30, 7, 30002],
                  [kStart + 40, 8, 40001], [kEnd + 1, 7, 50001]];
  const dump = path.join(work, 'sls.jsonl');
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's', '--dump', dump,
                                              ...logins.flatMap((l) => ['--login-record', l.join(',')])]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const { platform, platformPort, control } = await startFakePlatform(platformBin);
  const kafkaFile = path.join(work, 'kafka.jsonl');
  const { kafka, kafkaAddr } = await startFakeKafka(kafkaBin, 'e2e-topic', kafkaFile);
  const sms = new h.Proc('fakesms', smsBin, ['--secret', kSmsSecret]);
  const smsUrl = (await sms.waitForStdout(/^fakesms listening on (\S+)$/))[1];
  const db = (name) => `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${name}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 8}`;
  fs.writeFileSync(path.join(confDir, 'apps.yaml'),
                   `${kApp}:\n  name: Ctl\n  key: ${kKey}\n  actions: [${kMethods.join(', ')}]\n`);
  fs.writeFileSync(path.join(confDir, 'props.yaml'), '14: money\n');
  redisCli(redis, kWechatDb, 'DEL', 'wechat_blacklist');
  // The service settings; a rewrite is published by the configuration center as a new release.
  const writeServerConfig = ({ ipdb = 'cn.ipdb', smsKey = 'e2e-app-key' } = {}) => fs.writeFileSync(path.join(confDir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: ""
badword_dict_url: "${dict.url}"
ipdata_url: "${filesUrl}/${ipdb}"
main_db: ${db(mysqlDb)}
web_db: ${db(mysqlDb)}
redis: {addr: "${redis}", database: 6}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
kafka: {brokers: ["${kafkaAddr}"]}
login_wechat_openid_cache_reids: {addr: "${redis}", database: ${kWechatDb}}
alidayu: {key: "${smsKey}", secret: ${kSmsSecret}, product: 棋牌, template: SMS_1, sign: 签名, endpoint: "${smsUrl}", timeout: 5}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-ctl, password: e2e-pass, version: 1, req_timeout: 30}
`);
  writeServerConfig();
  const { center, server, port } = await h.startConfigured({
    serverBin, centerBin, confDir, appid: 'kovo-e2e-ctl', runPrefix: 'kovo-e2e-ctl-run-',
  });

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let c;
  const { call, ok, value } = h.callChecks(() => c);

  test('the service starts and reaches the platform', async () => {
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    c = h.client(port, h.signedPrefix(kApp, kKey));
    await h.poll('a platform link', async () => {
      const r = await call('SystemUserCount', []);
      return r.ok && r.value[0] === 0 ? true : undefined;
    }, 30000);
  });

  test('Kick closes only for exactly one true', async () => {
    const rows = [[[], '0'], [[true], '-1'], [[false], '0'], [[true, true], '0']];
    for (const [flags, state] of rows) {
      await control.clearJournal();
      await ok('Kick', [online, ...flags], 'ok');
      const [j] = await control.waitJournal({ request: '/user/lock' }, 1);
      assert.equal(j.fields.State, state, JSON.stringify(flags));
      assert.equal(j.fields.UserID, String(online));
    }
  });

  test('Dissolve: a room sends /user/kick, no room sends nothing', async () => {
    await control.addUser({ id: online, hall: 5001, room: 7 });
    await control.clearJournal();
    await ok('Dissolve', [online], 'ok');
    const [j] = await control.waitJournal({ request: '/user/kick' }, 1);
    assert.equal(j.fields.RoomID, '7');
    await control.setUser(online, { room: 0 });
    await control.clearJournal();
    await ok('Dissolve', [online], 'ok');
    assert.equal((await control.journal({ request: '/user/kick' })).length, 0);
  });

  test('system messages and client commands', async () => {
    const empty = await value('SysMsg', [{}]);
    assert.match(empty, /^\[\/system\/msg\] .*msg invalid$/);
    assert.match(await value('SysMsg', [{ msg: 'x', nick: 'n'.repeat(35) }]), /nick invalid$/);
    await ok('SysMsg', [{ to: String(online), msg: 'hello' }], 'ok');
    await control.waitJournal({ request: '/system/msg', Msg: 'hello' }, 1);
    await ok('CmdMsg', [online, 'open shop'], 'ok');
    await control.waitJournal({ request: '/user/command', Cmd: 'open shop' }, 1);
    assert.match(await value('CmdMsg', [online, '   ']), /cmd invalid$/);
    assert.match(await value('CmdMsg', [online + 1, 'x']), /user not exist$/);
    assert.ok(!server.logs().some((l) => /\[CmdMsg\]/.test(l.msg)));
  });

  test('RoomShell sends the escaped command', async () => {
    await control.clearJournal();
    const [code] = await value('RoomShell', [12, 3, 'reload', 'x=1', 'y z']);
    assert.equal(code, 0);
    const [j] = await control.waitJournal({ request: '/system/cmd' }, 1);
    assert.equal(j.fields.Cmd, 'roomshell -12 reload x%3D1 y+z');
    assert.deepEqual(await value('RoomShell', [0, 3, 'reload']), [1, '房间ID必须是一个大于0的整数']);
    assert.equal((await value('RoomShell', [12, 3, 'a b']))[0], 1);
  });

  test('LuaCMD broadcasts and refuses a command over 1024 bytes', async () => {
    assert.deepEqual(await value('LuaCMD', [{ servertype: '4', id: '0', cmd: 'reload' }]), [0, 'ok']);
    const [code, text] = await value('LuaCMD', [{ servertype: '6', id: '201', cmd: 'x'.repeat(1025) }]);
    assert.equal(code, 1);
    assert.match(text, /^\[\/system\/cmd\] .*cmd invalid, size\[0,1024\]$/);
  });

  test('MLuaCMD keeps at most 20 commands in flight', async () => {
    await control.clearJournal();
    await control.script({ request: '/system/cmd', fault: 'held' });
    const batch = {};
    for (let i = 0; i < 45; i++) batch[`s${i}`] = { servertype: '6', id: String(300 + i), cmd: 'status' };
    // The replies come only as the test lets them go, so the call may outlast one client wait.
    const slow = h.client(port, h.signedPrefix(kApp, kKey));
    slow.timeout = 120000;
    const pending = h.outcome(slow.invoke('MLuaCMD', [batch]));
    // A further request may come only once an earlier one is answered. Only this batch's
    // commands count: an earlier test's broadcast may reach the journal late.
    const mine = { request: '/system/cmd', Cmd: 'status' };
    for (let released = 0; released < 45; released++) {
      await control.waitJournal(mine, Math.min(45, 20 + released), 30000);
      const seen = (await control.journal(mine)).length;
      assert.ok(seen <= 20 + released, `${seen} requests with ${released} replies let go`);
      await control.release(1);
    }
    const r = await pending;
    await control.clearScripts();
    assert.ok(r.ok, r.error);
    const [mcode, lines] = r.value;
    assert.equal(mcode, 0);
    const got = lines.split('\n').filter(Boolean);
    assert.equal(got.length, 45, lines);
    assert.ok(got.includes('s17 [0] done: status'), lines);
    assert.equal((await control.journal(mine)).length, 45);
  });

  test('LockUser and UnlockUser', async () => {
    for (const [args, time] of [[[], '5'], [[9], '9'], [[9, 10], '5']]) {
      await control.clearJournal();
      const [msg, key] = await value('LockUser', [online, ...args]);
      assert.equal(msg, 'ok');
      assert.match(key, /^[0-9a-f]{32}$/);
      const [j] = await control.waitJournal({ request: '/system/lockuser', Lock: '1' }, 1);
      assert.equal(j.fields.Time, time);
      assert.equal(j.fields.Key, key);
      await ok('UnlockUser', [online, key], 'ok');
      await control.waitJournal({ request: '/system/lockuser', Lock: '0', Key: key }, 1);
    }
  });

  test('SystemUserCount answers JSON; unsigned, refused; the signed argument map passes', async () => {
    const [code, text] = await value('SystemUserCount', []);
    assert.equal(code, 0);
    assert.deepEqual(Object.keys(JSON.parse(text)),
                     ['cached', 'users', 'pomraandroid', 'pomraios', 'pomrapc', 'pomraweb',
                      'tolvaneandroid', 'tolvaneios', 'tolvanepc', 'tolvaneweb']);
    const bare = h.client(port);
    const r = await h.outcome(bare.invoke('SystemUserCount', []));
    assert.deepEqual(r, { ok: false, error: '认证数据为空，禁止调用接口 [SystemUserCount]' });
    // The argument-map form reaches the gate and the method, which declares no parameter.
    const ts = String(Math.floor(Date.now() / 1000));
    const auth = { app: kApp, ts, sign: h.md5(`${kApp}&SystemUserCount&${ts}&${kKey}`) };
    const m = await h.outcome(bare.invoke('SystemUserCount', [auth]));
    assert.ok(m.ok && m.value[0] === 0, JSON.stringify(m));
    const wrong = await h.outcome(bare.invoke('SystemUserCount', [{ ...auth, sign: 'x' }]));
    assert.deepEqual(wrong, { ok: false, error: '接口请求签名错误' });
  });

  test('Maintain answers null', async () => {
    await ok('Maintain', [true, '维护中'], null);
    await ok('Maintain', [false, ''], null);
  });

  test('the dictionary: found through noise, three zero bytes in place', async () => {
    await h.poll('the dictionary', async () => ((await value('HasBadWord', ['x赌博'])) === '赌博' ? true : undefined), 30000);
    assert.equal(await value('HasBadWord', ['赌 |*博']), '赌博');
    assert.equal(await value('RemoveBadWord', ['赌 |*博']), '赌 |*博');
    const removed = await value('RemoveBadWord', ['xabcx']);
    assert.equal(removed, 'x\0\0\0x');
    assert.equal(await value('HasBadWord', ['nothing']), '');
  });

  test('IPInfoJSON: the CN record of the served database, the reader texts', async () => {
    await h.poll('the IP database', async () => ((await value('IPInfoJSON', ['1.2.3.4'])) !== 'ipdb not initialized' ? true : undefined), 30000);
    assert.equal(await value('IPInfoJSON', ['1.2.3.4']), JSON.stringify({ code: 0, msg: 'ok', info: kHangzhou }));
    assert.equal(JSON.parse(await value('IPInfoJSON', ['10.20.30.40'])).info.city_name, '局域网');
    const rows = [['', 'Query IP Format error.'], ['999.1.1.1', 'Query IP Format error.'],
                  ['1.2.3.4 ', 'Query IP Format error.'], ['::1', 'IPv6 not support'],
                  ['1.2.4.1', 'data is not exists']];
    for (const [ip, msg] of rows) {
      assert.equal(await value('IPInfoJSON', [ip]), JSON.stringify({ code: 1, msg, info: null }), JSON.stringify(ip));
    }
  });

  test('GetPkgGameNames', async () => {
    const [msg, games] = await value('GetPkgGameNames', [1, 2, 3, '9.9']);
    assert.equal(msg, 'ok');
    assert.deepEqual(games, { 501: '斗地主', 502: '麻将' });
    assert.deepEqual(await value('GetPkgGameNames', [99, 2, 3, '']), ['ok', {}]);
  });

  test('WriteKafka stamps with the first positive time', async () => {
    const record = new KafkaRecord(kafkaFile);
    const before = Date.now();
    await ok('WriteKafka', ['e2e-topic', 'zero', 0], 'ok');
    await ok('WriteKafka', ['e2e-topic', 'negative', -5], 'ok');
    await ok('WriteKafka', ['e2e-topic', 'fixed', 1700000000], 'ok');
    await ok('WriteKafka', ['bad topic', 'never', 1], 'ok');
    await record.waitFor({ topic: 'e2e-topic' }, 3);
    const got = Object.fromEntries(record.records().filter((r) => r.topic === 'e2e-topic').map((r) => [r.value, r.timestamp]));
    assert.equal(got.fixed, 1700000000000);
    for (const v of ['zero', 'negative']) assert.ok(got[v] >= before - 1000, `${v}: ${got[v]}`);
    assert.ok(!record.records().some((r) => r.value === 'never'));
    await server.waitForLog('error', /^invalid kafka topic: "bad topic"$/);
  });

  test('InsertSLS files the record under the application', async () => {
    await ok('InsertSLS', ['e2e_store', { a: '1' }], 'ok');
    await h.poll('the record', () => (h.dumpedRecords(dump).some((r) => r.logstore === 'e2e_store' && r.topic === kApp && r.contents.a === '1') ? true : undefined));
  });

  test('SmsCaptcha through the fake gateway', async () => {
    const r = await value('SmsCaptcha', ['13800138000', '1234']);
    assert.equal(r.success, true, r.msg);
    assert.match(r.msg, /"success":true/);
    assert.ok(!server.stderr.some((l) => l.includes('1234')));
    // No receiver: refused before any request.
    const sent = (await smsRequests(smsUrl)).length;
    assert.deepEqual(await value('SmsCaptcha', ['', '1234']), { success: false, msg: 'Parameter not complete' });
    assert.equal((await smsRequests(smsUrl)).length, sent);
  });

  test('PingIP of the loopback', async () => {
    const [reachable, rtt] = await value('PingIP', ['127.0.0.1', 5]);
    assert.equal(reachable, true);
    assert.ok(rtt > 0);
    assert.deepEqual(await value('PingIP', ['', 1]), [false, 0]);
  });

  test('the black list refuses before any query', async () => {
    const r1 = await call('SaveHallUserToWechatBlackList', [0, '202403011230', '202403011330', 60]);
    assert.deepEqual(r1, { ok: false, error: 'hallid error' });
    const r2 = await call('SaveHallUserToWechatBlackList', [7, '20240301123', '202403011330', 60]);
    assert.deepEqual(r2, { ok: false, error: 'parsing time "20240301123" as "200601021504": cannot parse' });
    assert.equal(redisCli(redis, kWechatDb, 'EXISTS', 'wechat_blacklist'), '0');
  });

  test('the black list: the hall\'s distinct logins become fields, with the lifetime', async () => {
    const before = Math.floor(Date.now() / 1000);
    await ok('SaveHallUserToWechatBlackList', [7, '202403011230', '202403011330', 600], 2);
    const hash = () => {
      const flat = redisCli(redis, kWechatDb, 'HGETALL', 'wechat_blacklist').split('\n');
      const m = {};
      for (let i = 0; i + 1 < flat.length; i += 2) m[flat[i]] = Number(flat[i + 1]);
      return m;
    };
    const first = hash();
    assert.deepEqual(Object.keys(first).sort(), ['30001', '30002']);
    assert.equal(first['30001'], first['30002']);
    assert.ok(first['30001'] >= before, JSON.stringify(first));
    const ttl = () => Number(redisCli(redis, kWechatDb, 'TTL', 'wechat_blacklist'));
    assert.ok(ttl() > 0 && ttl() <= 600, String(ttl()));
    // expire 0 keeps the lifetime the hash has.
    await ok('SaveHallUserToWechatBlackList', [7, '202403011230', '202403011330', 0], 2);
    assert.deepEqual(Object.keys(hash()).sort(), ['30001', '30002']);
    assert.ok(ttl() > 0 && ttl() <= 600, String(ttl()));
    // A hall without logins: the store refuses the empty write; the hash stays as it was.
    const r = await call('SaveHallUserToWechatBlackList', [9, '202403011230', '202403011330', 60]);
    assert.equal(r.ok, false);
    assert.deepEqual(Object.keys(hash()).sort(), ['30001', '30002']);
  });

  // Last: the new release changes what the earlier cases rely on.
  test('a new release: the database without CN, SMS without a key', async () => {
    writeServerConfig({ ipdb: 'en.ipdb', smsKey: '' });
    const lang = JSON.stringify({ code: 1, msg: 'language not support', info: null });
    await h.poll('the database without CN', async () => ((await value('IPInfoJSON', ['1.2.3.4'])) === lang ? true : undefined), 30000);
    assert.equal(await value('IPInfoJSON', ['999.1.1.1']), lang);
    const sent = (await smsRequests(smsUrl)).length;
    assert.deepEqual(await value('SmsCaptcha', ['13800138000', '1234']), { success: false, msg: 'AppKey or AppSecret is requierd!' });
    assert.equal((await smsRequests(smsUrl)).length, sent);
  });

  await h.finishCases(cases, {
    servers: () => [server],
    stop: async () => {
      server.signal('SIGKILL');
      for (const f of [sls, center, platform, kafka, sms, files]) f.signal('SIGTERM');
      await Promise.all([server, sls, center, platform, kafka, sms, files].map((f) => f.waitExit().catch(() => {})));
      dict.server.close();
    },
    cleanup: () => {
      try {
        h.mysqlRun(mysql, 'DELETE FROM defense.game_list; DELETE FROM defense.game_pkg');
        redisCli(redis, kWechatDb, 'DEL', 'wechat_blacklist');
      } catch {
        // the database server may be gone already
      }
      h.removeRunData({ mysql, mysqlDb, work });
    },
  });
}

h.runMain(main);
