// The management port of the real kovoserver over HTTP on loopback, beside the fake platform (its
// control port and journal), MariaDB with the fixture users and servers, Redis (operation locks
// and the WeChat black list), the fake log service with its dump and a file server for the IP
// database: exact paths, the status pages and reports, both switches, the operator operations,
// 16 slow "/user" requests that hold nothing else up, and a configuration change that brings the
// configured switch back, puts sentinels in every secret (none shown) and sets the token.
//
//   node management.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM TINYIPDB
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
// Writes rows of the fixed database `sensitive` (removed at the end), so it runs under the
// fixed-names lock.
'use strict';
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');
const { tableHex } = require('./platform_stack');

const [serverBin, centerBin, slsBin, platformBin, ipdbBin] = process.argv.slice(2);

const kApp = 'mgmt';
const kKey = 'mgmt-app-key-1';
const kLockDb = 12;    // the operation locks (section `redis`)
const kWechatDb = 13;  // the WeChat login cache with "wechat_blacklist"
const kSensitiveKey = '0123456789abcdefABCDEF0123456789';
const kMethods = ['Test', 'UserInfo', 'AesEncryptStr', 'Procedure', 'InsertSLS', 'IPInfoJSON'];
// The users of the slow "/user" requests, online at the fake platform.
const kHeldUsers = Array.from({ length: 16 }, (_, i) => 91001 + i);
// The accounts of the migration: userid range of this test in sensitive.accounts.
const kAccountIds = [91101, 91299];

function redisCli(db, ...args) {
  const [host, port] = process.env.KOVO_TEST_REDIS.split(':');
  return execFileSync('redis-cli', ['-h', host, '-p', port, '-n', String(db), ...args],
                      { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
}

// A GET of `target` on the management port; `headers` as fetch takes them.
async function get(port, target, headers = {}) {
  const res = await fetch(`http://127.0.0.1:${port}${target}`, { headers });
  return { status: res.status, body: await res.text() };
}

// The download server of the IP database: HEAD and GET of the files put into it, each with its
// Content-MD5 (base64); any other path answers 404. Counts the requests per method and path.
function fileServer() {
  const files = new Map();
  const counts = new Map();
  const server = http.createServer((req, res) => {
    const key = `${req.method} ${req.url}`;
    counts.set(key, (counts.get(key) || 0) + 1);
    const body = files.get(req.url);
    if (!body) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Length': body.length,
      'Content-MD5': crypto.createHash('md5').update(body).digest('base64'),
    });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({
      server,
      files,
      count: (method, p) => counts.get(`${method} ${p}`) || 0,
      url: (p) => `http://127.0.0.1:${server.address().port}${p}`,
    });
  }));
}

// "YYYYMMDDhhmm" of `ms` in Asia/Shanghai (UTC+8, no daylight saving), the black list's form.
function minuteText(ms) {
  const s = new Date(ms + 8 * 3600 * 1000).toISOString();
  return s.slice(0, 4) + s.slice(5, 7) + s.slice(8, 10) + s.slice(11, 13) + s.slice(14, 16);
}

async function main() {
  const { mysql, redis } = h.testServices();
  const work = h.tempDir('kovo-e2e-mgmt-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const runDir = path.join(work, 'run');
  fs.mkdirSync(runDir);
  const mysqlDb = `kovo_e2e_mgmt_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  const sqlDir = path.join(__dirname, '..', 'sql');
  for (const f of ['schema.sql', 'rooms.sql', 'users.sql']) h.mysqlFile(mysql, mysqlDb, path.join(sqlDir, f));
  h.mysqlRun(mysql, `INSERT INTO ${mysqlDb}.tusertable (ID, NickName, Money) VALUES ` +
                    kHeldUsers.map((id) => `(${id}, 'held${id}', 10)`).join(',') + ';' +
                    `INSERT INTO ${mysqlDb}.tusertableex (UserID) VALUES ` +
                    kHeldUsers.map((id) => `(${id})`).join(','));
  const clearAccounts = () => h.mysqlRun(
    mysql, `DELETE FROM sensitive.accounts WHERE userid BETWEEN ${kAccountIds[0]} AND ${kAccountIds[1]}`);
  clearAccounts();
  redisCli(kLockDb, 'FLUSHDB');
  redisCli(kWechatDb, 'FLUSHDB');

  const files = await fileServer();
  files.files.set('/dict.txt', Buffer.from('赌博\n法轮\n', 'utf8'));
  const dump = path.join(work, 'sls.jsonl');
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'mgmt-sls-id', '--key-secret', 'mgmt-sls-secret',
                                              '--dump', dump]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const { platform, platformPort, control } = await startFakePlatform(platformBin);

  // The settings; `s` replaces the secrets and the few values the cases change.
  const db = (name, pass) => `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${name}, user: ${mysql.user}, pass: ${pass}, charset: utf8mb4, max_idle: 2, max_conn: 8}`;
  const writeConfig = (s = {}) => {
    fs.writeFileSync(path.join(confDir, 'apps.yaml'),
                     `${kApp}:\n  name: Mgmt\n  key: ${s.appKey || kKey}\n  actions: [${kMethods.join(', ')}]\n  allow_proc: [all]\n`);
    fs.writeFileSync(path.join(confDir, 'props.yaml'), '14: money\n15: money\n16: money\n1001: prop\n');
    fs.writeFileSync(path.join(confDir, 'server.yaml'), `
debug: true
port: "1"
http_manager_port: ""
http_manager_token: "${s.token || ''}"
slow_api_limit: ${s.slowApiLimit || 600000}
save_call_log: true
save_all_call_log: false
server_table_name: tservertable
badword_dict_url: "${files.url('/dict.txt')}"
ipdata_url: ""
sensitive_key: "${s.sensitiveKey || kSensitiveKey}"
main_db: ${db(mysqlDb, s.dbPass || mysql.pass)}
redis: {addr: "${redis}", password: "${s.redisPass || ''}", database: ${kLockDb}}
login_wechat_openid_cache_reids: {addr: "${redis}", password: "${s.wechatPass || ''}", database: ${kWechatDb}}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: ${s.slsId || 'mgmt-sls-id'}, access_key_secret: ${s.slsSecret || 'mgmt-sls-secret'}}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-mgmt, password: ${s.platformPass || 'e2e-pass'}, version: 1, req_timeout: 60${s.platformMore || ''}}
${s.more || ''}
`);
  };
  writeConfig();
  const center = new h.Proc('cfgcenter', centerBin, ['-dir', confDir, '-port', '0', '-hold', '1000']);
  const centerAt = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
  const rpc = await h.freePort();
  const mgmt = await h.freePort();
  const s = new h.Proc('kovoserver', serverBin, ['-port', String(rpc), '-httpport', String(mgmt)], {
    cwd: runDir,
    env: {
      ...process.env, TZ: 'Asia/Shanghai', cfgcenter_appid: 'kovo-e2e-mgmt', cfgcenter_ip: centerAt,
      cfgcenter_namespaces: 'apps.yaml,props.yaml,server.yaml', cfgcenter_tagname: 'yaml',
    },
  });
  let c;
  const { call, value } = h.callChecks(() => c);
  const page = async (target, headers) => {
    const r = await get(mgmt, target, headers);
    assert.equal(r.status, 200, `${target.slice(0, 200)}: ${r.body}`);
    return r.body;
  };
  // The call-log records of the dump whose request names `method`.
  const callLog = (method) => h.dumpedRecords(dump).filter(
    (r) => r.logstore === 'kovo' && typeof r.contents.cmd === 'string' &&
           r.contents.cmd.startsWith(`Cs${method.length}"${method}"`));

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  const extra = [];  // processes a case starts

  test('the service starts and reaches the platform', async () => {
    await s.waitForLog('info', new RegExp(`^TCP服务启动: ${rpc}$`), 30000);
    await h.waitListening(mgmt);
    await s.waitForLog('info', /^connecting gateway \(id: 1\) 127\.0\.0\.1:\d+ \.\.\. succeed$/);
    c = h.client(rpc, h.signedPrefix(kApp, kKey));
    assert.equal(await value('Test', ['up']), 'ok - up');
    await s.waitForLog('warn', /^http_manager_token is empty: the management port \S* ?is open to anyone/);
  });

  test('paths match exactly: other case or a trailing slash answer 200 and nothing', async () => {
    for (const target of ['/Version', '/info/', '/version%2F', '//version', '/debug/pprof/heap']) {
      const r = await get(mgmt, target);
      assert.deepEqual(r, { status: 200, body: '' }, target);
    }
  });

  test('"/version" has four lines', async () => {
    const lines = (await page('/version')).split('\n');
    assert.equal(lines.length, 5, lines.join('\n'));
    assert.match(lines[0], /^Git branch: /);
    assert.match(lines[1], /^Git commit hash: /);
    assert.match(lines[2], /^Build time: /);
    assert.match(lines[3], /^Compiler version: /);
  });

  test('"/info" and "/info.json" before any procedure call', async () => {
    const info = await page('/info');
    for (const part of ['\n用户信息缓存命中次数: ', '\n接口请求信息:\n', 'UserInfo : 0 (avg: 0 ms, total: 0 ms)\n',
                        '\n存储过程信息:\n', '\n各客户端连接数:\n', '\n任务数量: ', '\n\nMainDB:\n']) {
      assert.ok(info.includes(part), `${part} in ${info}`);
    }
    assert.ok(!info.includes('GameDB:') && !info.includes('WebDB:'), info);
    assert.ok(!info.includes('p_web_GetGameData'), info);
    const json = JSON.parse(await page('/info.json'));
    assert.deepEqual(Object.keys(json), ['api', 'center_requests', 'maindb', 'proc', 'requests',
                                         'tasks', 'user_info_cache_hit', 'user_register_cache_hit']);
    assert.deepEqual(json.api.UserInfo, { count: 0, duration: 0, avg: 0 });
    assert.deepEqual(json.proc, {});
  });

  test('"/info" and "/info.json" count the procedure calls', async () => {
    for (let i = 0; i < 2; i++) {
      const games = await value('Procedure', ['p_web_GetGameData']);
      assert.ok(Array.isArray(games) && games.length > 0, JSON.stringify(games));
    }
    const info = await page('/info');
    const procs = info.slice(info.indexOf('\n存储过程信息:\n'), info.indexOf('\n各客户端连接数:\n'));
    assert.match(procs, /\np_web_GetGameData : 2 \(avg: \d+ ms, total: \d+ ms\)\n/, info);
    assert.match(info, /\nProcedure : 2 \(avg: \d+ ms, total: \d+ ms\)\n/, info);
    assert.match(info, /\n各客户端连接数:\n127\.0\.0\.1 : [1-9]\d*\n/, info);
    const json = JSON.parse(await page('/info.json'));
    assert.deepEqual(Object.keys(json.proc), ['p_web_GetGameData']);
    assert.equal(json.proc.p_web_GetGameData.count, 2);
    assert.equal(json.proc.p_web_GetGameData.avg, Math.floor(json.proc.p_web_GetGameData.duration / 2));
    assert.equal(json.api.Procedure.count, 2);
    assert.ok(!('Procedure' in json.proc) && !('p_web_GetGameData' in json.api));
  });

  test('"/saveallcalllogtoggle" puts the quiet UserInfo into the call log', async () => {
    // With the switch off UserInfo is not logged: Test, logged after it, shows the log caught up.
    assert.equal(JSON.parse(await value('UserInfo', [90005])).id, 90005);
    assert.equal(await value('Test', ['calllog-1']), 'ok - calllog-1');
    await h.poll('the Test record', () => (callLog('Test').some((r) => r.contents.cmd.includes('calllog-1')) ? true : undefined));
    assert.deepEqual(callLog('UserInfo'), []);
    assert.equal(await page('/saveallcalllogtoggle'), 'Current: true\n');
    assert.equal(JSON.parse(await value('UserInfo', [90006])).id, 90006);
    const [r] = await h.poll('the UserInfo record', () => {
      const got = callLog('UserInfo');
      return got.length ? got : undefined;
    });
    assert.ok(r.contents.cmd.includes('90006'), JSON.stringify(r));
    assert.equal(await page('/saveallcalllogtoggle'), 'Current: false\n');
  });

  test('"/system/cmd" by id, by name, with neither and with an unknown name', async () => {
    await control.clearJournal();
    assert.equal(await page('/system/cmd?id=5001&servertype=5&cmd=lua+print(2)'), 'done: lua print(2)');
    await s.waitForLog('warn', /lua print\(2\)/);
    const [byId] = await control.waitJournal({ request: '/system/cmd', Cmd: 'lua print(2)' }, 1);
    assert.equal(byId.fields.ServerID, '5001');
    // A name holding a quote is a bound value: the seed server 2 "O'Brien hall".
    assert.equal(await page(`/system/cmd?name=${encodeURIComponent("O'Brien hall")}&cmd=by-name`), 'done: by-name');
    const [byName] = await control.waitJournal({ request: '/system/cmd', Cmd: 'by-name' }, 1);
    assert.equal(byName.fields.ServerID, '2');
    // Neither id nor name: id -1 goes out as the all-ones server id.
    assert.equal(await page('/system/cmd?cmd=no-id'), 'done: no-id');
    const [noId] = await control.waitJournal({ request: '/system/cmd', Cmd: 'no-id' }, 1);
    assert.equal(noId.fields.ServerID, '65535');
    assert.equal(await page('/system/cmd?name=nosuch&cmd=unknown'),
                 'sql error: sql: no rows in result setservername not exist');
    // Nothing was sent for the unknown name: the next command is the only one after it.
    assert.equal(await page('/system/cmd?id=5001&cmd=after'), 'done: after');
    await control.waitJournal({ request: '/system/cmd', Cmd: 'after' }, 1);
    assert.deepEqual((await control.journal({ request: '/system/cmd' })).map((j) => j.fields.Cmd),
                     ['lua print(2)', 'by-name', 'no-id', 'after']);
  });

  test('"/system/lockroom" sends all ones without values and answers JSON', async () => {
    await control.clearJournal();
    assert.equal(await page('/system/lockroom'), '{"result":0,"msg":"ok"}');
    const [lock] = await control.waitJournal({ request: '/system/lockroom' }, 1);
    assert.deepEqual([lock.fields.RoomID, lock.fields.LockJoin, lock.fields.LockStartGame],
                     ['4294967295', '1', '1']);
    assert.equal(await page('/system/lockroom?room=77&join=0&startgame=1&serverid=5001'),
                 '{"result":0,"msg":"ok"}');
    const [second] = await control.waitJournal({ request: '/system/lockroom', RoomID: '77' }, 1);
    assert.deepEqual([second.fields.LockJoin, second.fields.LockStartGame], ['0', '1']);
    // A server id above 16 bits is refused by the platform link, nothing sent.
    const refused = JSON.parse(await page('/system/lockroom?room=1&serverid=70000'));
    assert.equal(refused.result, 1, JSON.stringify(refused));
    assert.match(refused.msg, /serverid invalid$/);
    assert.equal((await control.journal({ request: '/system/lockroom', RoomID: '1' })).length, 0);
  });

  test('"/user": unknown, offline, online, and id and token together', async () => {
    assert.equal(await page('/user?id=99999'), '===== Via UserID =====\nnull\n\n\n');
    assert.equal(await page('/user'), '');
    assert.equal(await page(`/user?token=${'a'.repeat(10000)}`), '===== Via Token =====\nnull\n\n\n');
    assert.ok(!s.stderr.some((l) => l.includes('a'.repeat(64))), 'a token logged whole');
    const offline = await page('/user?id=90002');
    assert.ok(offline.startsWith('===== Via UserID =====\n{') && offline.endsWith('}\n\n\n'), offline);
    assert.ok(!offline.includes('LoginData:'), offline);
    assert.equal(JSON.parse(offline.slice(23, -3)).nick, 'noext');
    const session = '00112233445566778899aabbccddeeff';
    await control.addUser({ id: 90011, session, nick: 'online1', props: { 14: 777 } });
    const both = await page(`/user?token=${session}&id=90011`);
    const byId = both.indexOf('===== Via UserID =====\n');
    const byToken = both.indexOf('===== Via Token =====\n');
    assert.ok(byId === 0 && byToken > byId, both);
    for (const part of [both.slice(byId + 23, byToken), both.slice(byToken + 22)]) {
      const [record, login] = part.split('\n\nLoginData:\n');
      assert.ok(login && login.endsWith('\n\n\n'), both);
      assert.equal(JSON.parse(record).id, 90011);
      assert.equal(JSON.parse(record).money, 777);
      assert.equal(typeof JSON.parse(login.slice(0, -3)), 'object');
    }
    assert.ok(!s.stderr.some((l) => l.includes(session)), 'a session logged whole');
  });

  test('"/prop": values in ascending key order, refusals and a held operation lock', async () => {
    assert.equal(await page('/prop'), 'userid error');
    assert.equal(await page('/prop?id=-90003&dataid=14'), 'userid error');
    const body = await page(`/prop?id=90003&dataid=${encodeURIComponent('15, 16 ,x,1001')}`);
    // Keys in ascending text order; Money 100 with the pending offline rows of data id 15 (-20
    // and -30); Lottery 400; no prop 1001.
    assert.equal(body, '{"1001":0,"15":50,"16":400}');
    const many = Array.from({ length: 33 }, (_, i) => i + 1).join(',');
    assert.equal(await page(`/prop?id=90003&dataid=${many}`), '');
    await s.waitForLog('error', /^action prop more than 32, userid: 90003, /);
    assert.notEqual(await page('/prop?id=90003&dataid=-5,14'), '');  // a negative data id reads
    // A query of 1 MB reaches the controller, which refuses its ids.
    let huge = '';
    for (let i = 1; huge.length < (1 << 20); i++) huge += `${i},`;
    assert.equal(await page(`/prop?id=90003&dataid=${huge.slice(0, 1 << 20)}`), '');
    await s.waitFor('the refusal of the 1 MB query', () => (s.logs().filter((r) => r.level === 'error' && r.msg.startsWith('action prop more than 32, userid: 90003, ')).length >= 2 ? true : undefined));
    // A lock stamped a minute ahead stays fresh through every poll: about 1.1 s, then nothing.
    const stamp = (BigInt(Date.now()) + 60000n) * 1000000n;
    redisCli(kLockDb, 'SET', '90003', String(stamp), 'PX', '60000');
    try {
      const start = Date.now();
      assert.equal(await page('/prop?id=90003&dataid=15'), '');
      assert.ok(Date.now() - start >= 1000, `answered after ${Date.now() - start} ms`);
    } finally {
      redisCli(kLockDb, 'DEL', '90003');
    }
    assert.equal(await page('/prop?id=90003&dataid=15'), '{"15":50}');
    // "/user" waits the lock out the same way and finds no user.
    redisCli(kLockDb, 'SET', '90002', String(stamp), 'PX', '60000');
    try {
      assert.equal(await page('/user?id=90002'), '===== Via UserID =====\nnull\n\n\n');
    } finally {
      redisCli(kLockDb, 'DEL', '90002');
    }
  });

  test('16 slow "/user" requests hold up neither "/version" nor the RPC port', async () => {
    for (const id of kHeldUsers) await control.addUser({ id, nick: `held${id}`, props: { 14: id } });
    await control.clearJournal();
    await control.script({ request: '/user', fault: 'held' });
    let settled = 0;
    const slow = kHeldUsers.map((id) => page(`/user?id=${id}`).finally(() => { settled++; }));
    try {
      // Every request reached the platform while no reply has come: none waits for another.
      await control.waitJournal({ request: '/user' }, kHeldUsers.length, 30000);
      const lines = (await page('/version')).split('\n');
      assert.equal(lines.length, 5);
      const [text, msg] = await value('AesEncryptStr', ['while-held', 'k']);
      assert.equal(msg, 'ok');
      assert.ok(text.length > 0);
      assert.equal(settled, 0, 'a held "/user" answered before its reply was released');
    } finally {
      await control.clearScripts();
      await control.release(kHeldUsers.length);
    }
    const bodies = await Promise.all(slow);
    bodies.forEach((b, i) => {
      assert.ok(b.startsWith('===== Via UserID =====\n{') && b.includes('\n\nLoginData:\n'), b);
      assert.equal(JSON.parse(b.slice(23, b.indexOf('\n\nLoginData:\n'))).money, kHeldUsers[i]);
    });
  });

  test('"/badwords" refusal, removal with its zero bytes, and search', async () => {
    assert.equal(await page('/badwords'), 'str不能为空');
    const word = encodeURIComponent('x赌博y');
    assert.equal(await page(`/badwords?str=${word}&remove=1`), 'Result: x\0\0y');
    assert.equal(await page(`/badwords?str=${word}&remove=01`), 'Result: 赌博');
    assert.equal(await page('/badwords?str=clean&remove=1'), 'Result: clean');
    assert.equal(await page('/badwords?str=clean'), 'Result: ');
  });

  test('"/saveHallUserToWechatBlackList" refuses, then imports the hall\'s players', async () => {
    assert.equal(await page('/saveHallUserToWechatBlackList'), 'hallid error');
    assert.equal(await page('/saveHallUserToWechatBlackList?hallid=7&start=20240301123&end=202403011330'),
                 'parsing time "20240301123" as "200601021504": cannot parse');
    for (const [hall, user] of [[7, 91001], [7, 91002], [7, 91001], [8, 91003]]) {
      assert.equal(await value('InsertSLS', ['login', { hall_id: String(hall), userid: String(user) }]), 'ok');
    }
    await h.poll('the login records', () => (h.dumpedRecords(dump).filter((r) => r.logstore === 'login').length >= 4 ? true : undefined));
    const now = Date.now();
    const q = `hallid=7&start=${minuteText(now - 600000)}&end=${minuteText(now + 600000)}&expire=600`;
    assert.equal(await page(`/saveHallUserToWechatBlackList?${q}`), 'added 2 user to blacklist');
    assert.deepEqual(redisCli(kWechatDb, 'HKEYS', 'wechat_blacklist').split('\n').sort(), ['91001', '91002']);
    const ttl = Number(redisCli(kWechatDb, 'TTL', 'wechat_blacklist'));
    assert.ok(ttl > 0 && ttl <= 600, String(ttl));
  });

  test('"/updateipdb": nothing without an address, a 404 logged, then a new database', async () => {
    assert.equal(await page('/ipdbmd5'), 'IP database MD5: \n');
    assert.equal(await page('/updateipdb'), 'cmd sent');
    assert.equal(await page(`/updateipdb?url=${encodeURIComponent(files.url('/missing.ipdb'))}`), 'cmd sent');
    await s.waitForLog('error', /^failed to update ipdb: failed to get ip database, http status code: 404$/);
    assert.equal(await value('IPInfoJSON', ['1.2.3.4']), 'ipdb not initialized');
    const db = execFileSync(ipdbBin, ['宁波']);
    files.files.set('/ipip.ipdb', db);
    assert.equal(await page(`/updateipdb?url=${encodeURIComponent(files.url('/ipip.ipdb'))}`), 'cmd sent');
    const md5 = crypto.createHash('md5').update(db).digest('hex');
    await h.poll('the new checksum', async () => ((await page('/ipdbmd5')) === `IP database MD5: ${md5}\n` ? true : undefined));
    const info = JSON.parse(await value('IPInfoJSON', ['1.2.3.4']));
    assert.equal(info.code, 0, JSON.stringify(info));
    assert.equal(info.info.city_name, '宁波');
    assert.deepEqual(fs.readFileSync(path.join(runDir, 'ipip.ipdb')), db);
    assert.equal(files.count('GET', '/ipip.ipdb'), 1);
    assert.equal(s.logs().filter((r) => r.msg.startsWith('failed to update ipdb')).length, 1, s.tail());
  });

  test('"/AccountsDecrypt" answers at once; two runs side by side end with the same plain rows', async () => {
    const phones = Array.from({ length: kAccountIds[1] - kAccountIds[0] + 1 }, (_, i) => `139${String(10000000 + i)}`);
    const rows = [];
    for (let i = 0; i < phones.length; i++) {
      const [text, msg] = await value('AesEncryptStr', [phones[i], kSensitiveKey]);
      assert.equal(msg, 'ok');
      rows.push(`(${kAccountIds[0] + i}, '${text}', 1, 1)`);
    }
    h.mysqlRun(mysql, `INSERT INTO sensitive.accounts (userid, username, userfrom, encrypted) VALUES ${rows.join(',')}`);
    const before = s.logs().filter((r) => r.msg === 'done').length;
    const [one, two] = await Promise.all([get(mgmt, '/AccountsDecrypt'), get(mgmt, '/AccountsDecrypt')]);
    assert.deepEqual([one, two], [{ status: 200, body: '' }, { status: 200, body: '' }]);
    await h.poll('both migrations done', () => (s.logs().filter((r) => r.msg === 'done').length >= before + 2 ? true : undefined), 60000);
    const ours = `userid BETWEEN ${kAccountIds[0]} AND ${kAccountIds[1]}`;
    assert.equal(h.mysqlQuery(mysql, 'sensitive', `SELECT COUNT(*) FROM accounts WHERE ${ours} AND encrypted=1`), '0');
    const names = h.mysqlQuery(mysql, 'sensitive', `SELECT username FROM accounts WHERE ${ours} ORDER BY userid`);
    assert.deepEqual(names.split('\n'), phones);
  });

  test('"/gateways" lists gateway 1 and hall server 5001; gateway refusals', async () => {
    const r = await h.poll('hall server 5001 in the report', async () => {
      const got = await page('/gateways');
      return /\[5\]Hall/.test(got) ? got : undefined;
    });
    assert.match(r, /^No\. +GatewayID +IsConnected +Address\n1 +1 +true +127\.0\.0\.1:\d+\n/, r);
    assert.match(r, /\n1 +5001 +1 +\[5\]Hall\n/, r);
    assert.match(r, /\nCurrentServerID: 9001\n$/, r);
    assert.equal(await page('/removegateway?id=x'), 'id 不能为空');
    assert.equal(await page('/conngateway?id=9&ip=127.0.0.1'), '参数错误');
  });

  test('"/conngateway" links a gateway on loopback, "/removegateway" drops it', async () => {
    const other = new h.Proc('fakeplatform 2', platformBin, ['-center-port', '0']);
    extra.push(other);
    const gw = Number((await other.waitForStdout(/^gateway on 127\.0\.0\.1:(\d+)/))[1]);
    await other.waitForStdout(/^ready$/);
    assert.equal(await page(`/conngateway?id=9&ip=127.0.0.1&port=${gw + 65536}`), 'done');  // low 16 bits
    const row = new RegExp(`\\n\\d+ +9 +true +127\\.0\\.0\\.1:${gw}\\n`);
    await h.poll('gateway 9 in the report', async () => (row.test(await page('/gateways')) ? true : undefined));
    assert.equal(await page('/removegateway?id=4294967305'), 'done');  // low 32 bits: 9
    await h.poll('gateway 9 gone', async () => (/\n\d+ +9 +/.test(await page('/gateways')) ? undefined : true));
    assert.equal(await page('/removegateway?id=9'), 'done');  // no link: done all the same
    other.signal('SIGTERM');
    await other.waitExit();
  });

  test('"/debugtoggle" flips; a configuration change brings the configured value back', async () => {
    assert.equal(await page('/debugtoggle'), 'Current: false\n');  // configured true
    writeConfig({ slowApiLimit: 600001 });
    await h.poll('the changed configuration', async () => ((await page('/showconfig')).includes('600001') ? true : undefined), 30000);
    assert.equal(await page('/debugtoggle'), 'Current: false\n');  // true again, then flipped
    assert.equal(await page('/debugtoggle'), 'Current: true\n');
  });

  test('"/showconfig" shows no secret; the token then guards every route', async () => {
    const sentinel = (name) => `sentinel-${name}-${process.pid}`;
    const secrets = {
      appKey: sentinel('appkey'),
      token: sentinel('token'),
      sensitiveKey: sentinel('sensitivekey').padEnd(32, 'x').slice(0, 32),
      dbPass: sentinel('maindbpass'),
      redisPass: sentinel('redispass'),
      wechatPass: sentinel('wechatpass'),
      slsId: sentinel('slsid'),
      slsSecret: sentinel('slssecret'),
      platformPass: sentinel('platformpass'),
    };
    const mixTable = tableHex(5, 7);
    const more = {
      gameDbPass: sentinel('gamedbpass'), webDbPass: sentinel('webdbpass'), rankDbPass: sentinel('rankdbpass'),
      userCachePass: sentinel('usercachepass'), platformRedisPass: sentinel('platformredispass'),
      safId: sentinel('safid'), safSecret: sentinel('safsecret'), smsKey: sentinel('smskey'),
      smsSecret: sentinel('smssecret'), appcode: sentinel('appcode'), rpcKey: sentinel('rpckey'),
      gatewayKey: '3141592653',
    };
    writeConfig({
      ...secrets,
      slowApiLimit: 600002,
      platformMore: `, mix_table: "${mixTable}", gateway_password_key: ${more.gatewayKey}, ` +
                    `redis: {addr: "${redis}", password: "${more.platformRedisPass}", database: 1}`,
      more: `
game_db: ${db(mysqlDb, more.gameDbPass)}
web_db: ${db(mysqlDb, more.webDbPass)}
rand_db: ${db(mysqlDb, more.rankDbPass)}
usercache: {addr: "${redis}", password: "${more.userCachePass}", pool_size: 2}
saf: {region: cn-shanghai, id: ${more.safId}, secret: ${more.safSecret}, endpoint: "http://127.0.0.1:1/"}
alidayu: {key: ${more.smsKey}, secret: ${more.smsSecret}, product: p, template: t, sign: s, endpoint: "http://127.0.0.1:1/", timeout: 5}
realauth_appcode: "${more.appcode}"
zelsdk: {name: kovo-e2e-mgmt, key: ${more.rpcKey}, addr: "127.0.0.1:1", nacos_namespaceid: x, nacos_ip: 127.0.0.1, nacos_port: 1}
`,
    });
    const withToken = { 'X-Manager-Token': secrets.token };
    const dumped = await h.poll('the configuration with the sentinels', async () => {
      const r = await get(mgmt, '/showconfig', withToken);
      return r.status === 200 && r.body.includes('600002') ? r.body : undefined;
    }, 30000);
    assert.ok(dumped.includes('kovo-e2e-mgmt') && dumped.includes(mysql.user), dumped);
    for (const secret of [...Object.values(secrets), ...Object.values(more), mixTable, kSensitiveKey]) {
      assert.ok(!dumped.includes(secret), `${secret} shown in\n${dumped}`);
    }
    // The token of the live configuration: without it every route, known or not, is refused.
    for (const target of ['/version', '/debugtoggle', '/nosuch']) {
      assert.deepEqual(await get(mgmt, target), { status: 403, body: 'forbidden' }, target);
      assert.deepEqual(await get(mgmt, target, { 'X-Manager-Token': `${secrets.token}x` }),
                       { status: 403, body: 'forbidden' }, target);
    }
    assert.equal(await page('/debugtoggle', withToken), 'Current: false\n');
  });

  await h.finishCases(cases, {
    servers: () => [s],
    stop: async () => {
      s.signal('SIGKILL');
      for (const f of [sls, center, platform, ...extra]) f.signal('SIGTERM');
      await Promise.all([s, sls, center, platform, ...extra].map((p) => p.waitExit().catch(() => {})));
      files.server.close();
    },
    cleanup: () => {
      try {
        clearAccounts();
        redisCli(kLockDb, 'FLUSHDB');
        redisCli(kWechatDb, 'FLUSHDB');
      } catch {
        // the database servers may be gone already
      }
      h.removeRunData({ mysql, mysqlDb, work });
    },
  });
}

h.runMain(main);
