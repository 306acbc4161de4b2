// The kovoserver process as callers and operators see it: the real binary against the fake
// configuration center, the fake log service, the fake platform and the test MariaDB, driven with
// the public hprose client and raw Hprose frames.
//
//   node service.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL (scripts/test-services); exits 77 (skipped) without it.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kApp = 'demo';
const kKey = 'demo-app-key-1';
const kAesKey = 'aes-key-that-must-stay-secret-1';
const kActions = 'Test,AesEncrypt,AesDecrypt,AesEncryptStr,AesDecryptStr,Password,Procedure,IPInfoJSON';
const kLimit = 40;  // slow_api_limit: Test (50 ms) is slow, every other call is not

function writeConfig(dir, { mysql, mysqlDb, sls, platformPort }) {
  fs.writeFileSync(path.join(dir, 'apps.yaml'), `
${kApp}:
  name: Demo
  key: ${kKey}
  actions: [${kActions}]
limited:
  name: Limited
  key: limited-key
  actions: [UserInfo, AesDecrypt]
`);
  fs.writeFileSync(path.join(dir, 'props.yaml'), '14: money\n1001: prop\n');
  fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: true
port: "1"
http_manager_port: ""
slow_api_limit: ${kLimit}
display_slow_log: true
save_call_log: true
save_all_call_log: false
main_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 4}
redis: {addr: "${process.env.KOVO_TEST_REDIS}", database: 6}
sls: {name: kovo, endpoint: "${sls.endpoint}", access_key_id: ${sls.id}, access_key_secret: ${sls.secret}}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e, password: e2e-pass, version: 1, req_timeout: 5}
`);
}

// One kovoserver in a working directory of its own.
function startServer(env, args, name) {
  const cwd = h.tempDir('kovo-e2e-run-');
  const proc = new h.Proc(name, serverBin, args, { cwd, env });
  proc.cwd = cwd;
  return proc;
}

async function main() {
  const mysql = h.mysqlServer();
  if (!mysql) {
    console.log('SKIPPED: KOVO_TEST_MYSQL is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-e2e-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);

  const dump = path.join(work, 'sls.jsonl');
  const slsId = 'e2e-key-id';
  const slsSecret = 'e2e-key-secret';
  const sls = new h.Proc('fake_sls', slsBin,
                         ['--key-id', slsId, '--key-secret', slsSecret, '--dump', dump]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  // The platform center and its gateway; the service registers with it at start-up.
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  const slsConf = { endpoint: slsAt, id: slsId, secret: slsSecret };
  writeConfig(confDir, { mysql, mysqlDb, sls: slsConf, platformPort });
  const center = new h.Proc('cfgcenter', centerBin, ['-dir', confDir, '-port', '0', '-hold', '1000']);
  const centerAt = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
  const envFor = (at) => ({
    ...process.env,
    TZ: 'Asia/Shanghai',
    cfgcenter_appid: 'kovo-e2e',
    cfgcenter_ip: at,
    cfgcenter_namespaces: 'apps.yaml,props.yaml,server.yaml',
    cfgcenter_tagname: 'yaml',
  });
  const env = envFor(centerAt);
  // A second configuration whose platform center listens nowhere.
  const noPlatformDir = path.join(work, 'config-no-platform');
  fs.mkdirSync(noPlatformDir);
  const closedPort = await h.closedPort();
  writeConfig(noPlatformDir, { mysql, mysqlDb, sls: slsConf, platformPort: closedPort });
  const center2 = new h.Proc('cfgcenter (no platform)', centerBin,
                             ['-dir', noPlatformDir, '-port', '0', '-hold', '1000']);
  const center2At = (await center2.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];

  const port = await h.freePort();
  const prefix = () => h.signedPrefix(kApp, kKey);
  let server;  // the instance most cases run against
  let lateServed = 0;  // calls made after SIGTERM that still came in before the stop flag
  const others = [];  // further instances whose output is checked at the end
  const calls = [];  // {marker, logged, app, name, err}: what the call log must show at the end

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('version prints the build stamps and exits 0', async () => {
    const p = new h.Proc('kovoserver version', serverBin, ['version'], { env });
    assert.equal(await p.waitExit(), 0);
    assert.equal(p.stdout.length, 1);
    assert.match(p.stdout[0],
                 /^Build time: .*, Git branch: .*, Git commit hash: .*, Compiler version: .+$/);
  });

  test('start-up ends with the panic line and status 2 when the platform center is unreachable',
       async () => {
    const p2 = await h.freePort();
    const s = startServer(envFor(center2At), ['-port', String(p2)], 'kovoserver (no platform)');
    assert.equal(await s.waitExit(30000), 2, s.tail());
    const logs = s.logs();
    const panic = logs.filter((r) => r.level === 'panic');
    assert.equal(panic.length, 1, s.tail());
    assert.match(panic[0].msg,
                 new RegExp(`^dial tcp 127\\.0\\.0\\.1:${closedPort}: connect: Connection refused$`));
    // Four attempts: the record of the failed connect holds the first three failures.
    const record = logs.find((r) => r.level === 'error' &&
                             r.msg.startsWith(`connecting center server 127.0.0.1:${closedPort} ... `));
    assert.ok(record, s.tail());
    assert.equal(record.msg.split('failed to connecting center server: ').length - 1, 3, record.msg);
    assert.ok(!logs.some((r) => /^TCP服务启动/.test(r.msg)), 'the RPC server started');
    others.push(s);
  });

  test('start-up logs its steps and listens on the forced port', async () => {
    server = startServer(env, ['-port', String(port)], 'kovoserver');
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`));
    await h.waitListening(port);
    // It registered with the platform center and reached the gateway it announced.
    await server.waitForLog('info', /^connecting center server 127\.0\.0\.1:\d+ \.\.\. successed\. current server id: 9001$/);
    await server.waitForLog('info', /^connecting gateway \(id: 1\) 127\.0\.0\.1:\d+ \.\.\. succeed$/);
    assert.ok(server.stdout.some((l) => l === `Working Directory: ${server.cwd}/`),
              server.stdout.join('\n'));
    const msgs = server.logs().filter((r) => r.level === 'info').map((r) => r.msg);
    const order = [`force tcp port: ${port}`, '日志服务初始化成功: kovo', '启动服务...',
                   `TCP服务启动: ${port}`];
    const at = order.map((m) => msgs.indexOf(m));
    assert.ok(at.every((i) => i >= 0), `start-up lines missing: ${JSON.stringify(msgs)}`);
    assert.deepEqual([...at].sort((a, b) => a - b), at, 'start-up lines out of order');
    for (const r of server.logs()) {
      assert.match(r.ts, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}$/);
      assert.equal(typeof r.caller, 'string');
    }
  });

  test('a signed Test answers after its 50 ms and is logged, timed and warned as slow', async () => {
    const c = h.client(port, prefix());
    const t0 = process.hrtime.bigint();
    assert.equal(await c.invoke('Test', ['abc']), 'ok - abc');
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    assert.ok(ms >= 50, `answered after ${ms} ms`);
    const debug = await server.waitForLog('debug', /^调用接口: \[demo\] Test, arg0: abc, $/);
    assert.ok(debug);
    const slow = await server.waitForLog(
      'warn', new RegExp(`^接口 Test 超过 (\\d+)ms\\(>${kLimit}ms\\) \\[demo\\]127\\.0\\.0\\.1:\\d+ : ` +
                         'Cs4"Test"a1\\{s3"abc"\\}z$'));
    assert.ok(Number(/超过 (\d+)ms/.exec(slow.msg)[1]) >= 50);
    calls.push({ marker: 'a1{s3"abc"}', logged: true, app: kApp, name: 'Test' });
  });

  // The refusals of the gate, one row each: how the call is made, the exact reply, the warn
  // lines it must log (none for prefix refusals), and whether the call log keeps a record.
  const refusals = [
    { rule: 'prefix with two fields', prefix: () => Buffer.from('demo|1\0'), arg: 'r-two',
      want: '认证数据错误，禁止调用接口', warns: [], logged: false },
    { rule: 'prefix with seven fields', prefix: () => Buffer.from('demo|1|2|3|4|5|6\0'),
      arg: 'r-seven', want: '认证数据错误，禁止调用接口', warns: [], logged: false },
    { rule: 'prefix naming an unknown application', prefix: () => h.signedPrefix('nosuch', 'x'),
      arg: 'r-unknown', want: '该应用尚未配置授权，禁止调用接口', warns: [], logged: false },
    { rule: 'prefix with a wrong signature', prefix: () => h.signedPrefix(kApp, 'wrong-key'),
      arg: 'r-sign', want: '接口请求签名错误', warns: [], logged: false },
    { rule: 'no prefix, first argument not a map', prefix: () => null, arg: 'r-plain',
      want: /^接口未发布或认证数据格式错误 \[Test\] 127\.0\.0\.1:\d+$/, logged: true, app: '' },
    // The text the caller left out is filled in as "", which is no argument map either.
    { rule: 'no prefix, no argument to a method with a parameter', prefix: () => null, args: [],
      want: /^接口未发布或认证数据格式错误 \[Test\] 127\.0\.0\.1:\d+$/, logged: true, app: '',
      marker: null },
    { rule: 'no prefix, no argument to an unbound name', prefix: () => null, method: 'NoSuch',
      args: [], want: '() 接口不存在 [NoSuch]', logged: true, app: '', marker: 'NoSuch"z' },
    { rule: 'method missing from the actions', prefix: () => h.signedPrefix('limited', 'limited-key'),
      arg: 'r-rights', want: '没有权限调用此接口 [Test] (Limited)',
      warns: ['无权调用接口: Test, 该应用当前的权限配置为: UserInfo,AesDecrypt',
              '没有权限调用此接口 [Test] (Limited)'], logged: true, app: 'limited' },
    { rule: 'another letter case is not bound', prefix, method: 'aesencryptstr',
      args: ['r-case', 'k'], want: '(demo) 接口不存在 [aesencryptstr]',
      warns: [`无权调用接口: aesencryptstr, 该应用当前的权限配置为: ${kActions}`,
              '(demo) 接口不存在 [aesencryptstr]'], logged: true, app: kApp, marker: '"r-case"' },
    // The text it is given is a token, shortened in the call log as for UserInfo.
    { rule: 'userinfo is not bound', prefix, method: 'userinfo', arg: 'r-userinfo',
      want: '(demo) 接口不存在 [userinfo]',
      warns: [`无权调用接口: userinfo, 该应用当前的权限配置为: ${kActions}`,
              '(demo) 接口不存在 [userinfo]'], logged: true, app: kApp,
      marker: 'Cs8"userinfo"a1{s11"r-us...(10)"}z' },
    { rule: 'an unbound name replaces the rights refusal',
      prefix: () => h.signedPrefix('limited', 'limited-key'), method: 'NoSuch', arg: 'r-nosuch',
      want: '(limited) 接口不存在 [NoSuch]',
      warns: ['无权调用接口: NoSuch, 该应用当前的权限配置为: UserInfo,AesDecrypt',
              '(limited) 接口不存在 [NoSuch]'], logged: true, app: 'limited' },
    { rule: 'an unbound name replaces the map refusal', prefix: () => null, method: 'NoSuch',
      args: [new Map([['app', 'demo'], ['ts', '1'], ['sign', 'bad']]), 'r-map'],
      want: '() 接口不存在 [NoSuch]', warns: ['() 接口不存在 [NoSuch]'], logged: true, app: '',
      marker: '"r-map"' },
  ];
  test('the gate refuses each row with its text, its log lines and its call log', async () => {
    for (const row of refusals) {
      const method = row.method || 'Test';
      const args = row.args || [row.arg];
      await server.settle();
      const before = server.stderr.length;
      const c = h.client(port, row.prefix());
      const got = await h.outcome(c.invoke(method, args));
      const where = `${row.rule}: ${JSON.stringify(got)}`;
      assert.equal(got.ok, false, where);
      if (row.want instanceof RegExp) assert.match(got.error, row.want, where);
      else assert.equal(got.error, row.want, where);
      await server.settle();
      const lines = server.stderr.slice(before).filter((l) => l.startsWith('{')).map(JSON.parse);
      // A refused call may still take longer than the slow-call limit on a loaded machine.
      const warns = lines.filter((r) => r.level === 'warn' && !h.isSlowCallWarning(r.msg))
        .map((r) => r.msg);
      const wantWarns = row.warns || (row.want instanceof RegExp ? [got.error] : [row.want]);
      assert.deepEqual(warns, wantWarns, where);
      // Refused calls are not counted: no debug line of an admitted call.
      assert.deepEqual(lines.filter((r) => /^调用接口/.test(r.msg)), [], where);
      const marker = row.marker === undefined ? `"${row.arg}"` : row.marker;
      // The refusal travels in the reply: the call log keeps no "err" for it.
      calls.push({ marker, method, logged: row.logged, app: row.app, name: '', rule: row.rule });
    }
  });

  test('two results come as a list, a final error as an error reply', async () => {
    const c = h.client(port, prefix());
    const [cipher, ok] = await c.invoke('AesEncryptStr', ['hello e2e', kAesKey]);
    assert.equal(ok, 'ok');
    assert.notEqual(cipher, '');
    assert.deepEqual(await c.invoke('AesDecryptStr', [cipher, kAesKey]), ['hello e2e', 'ok']);
    const bad = await h.outcome(c.invoke('AesEncrypt', [Buffer.from('x'), Buffer.from('short')]));
    assert.deepEqual(bad, { ok: false, error: 'crypto/aes: invalid key size 5' });
    calls.push({ marker: '"hello e2e"', logged: true, app: kApp, name: 'AesEncryptStr' });
  });

  test('IPInfoJSON without an IP database answers the plain text', async () => {
    const c = h.client(port, prefix());
    assert.equal(await c.invoke('IPInfoJSON', ['1.2.3.4']), 'ipdb not initialized');
  });

  test('secret arguments are masked in the debug line', async () => {
    const lines = server.logs().filter((r) => /^调用接口: \[demo\] AesEncryptStr/.test(r.msg));
    assert.equal(lines.length, 1, JSON.stringify(lines));
    assert.ok(lines[0].msg.includes('hello e2e'));
    assert.ok(!server.stderr.some((l) => l.includes(kAesKey)), 'AES key in a log line');
  });

  test('passwords of answered and refused calls stay out of the call log', async () => {
    const c = h.client(port, prefix());
    const got = await h.outcome(c.invoke('Password', [7, 'pw-secret-e2e']));
    assert.deepEqual(got, { ok: true, value: 'user not exist' });
    calls.push({ marker: 'Password', logged: true, app: kApp, name: 'Password',
                 secret: 'pw-secret-e2e' });
    const reg = await h.outcome(c.invoke('Register', [{ username: 'u1', password: 'reg-secret-e2e' }]));
    // Register is bound, but not among the demo application's actions.
    assert.equal(reg.error, '没有权限调用此接口 [Register] (Demo)');
    calls.push({ marker: 'Register', logged: true, app: kApp, name: '', secret: 'reg-secret-e2e' });
  });

  test('the map form reaches no method whose first parameter is a text', async () => {
    const c = h.client(port);
    const ts = '1700000000';
    const auth = new Map([['app', kApp], ['ts', ts], ['sign', h.md5(`${kApp}&Test&${ts}&${kKey}`)]]);
    await server.settle();
    const before = server.stderr.length;
    const got = await h.outcome(c.invoke('Test', [auth, 'r-mapform']));
    assert.equal(got.ok, false, JSON.stringify(got));
    assert.ok(!/ok - /.test(got.error));
    await server.settle();
    // The decoding failure comes from the RPC server before the gate's invoke handler, and the
    // before-filter sees it as the call's error.
    const lines = server.stderr.slice(before).filter((l) => l.startsWith('{')).map(JSON.parse);
    assert.deepEqual(lines.filter((r) => (r.level === 'warn' && !h.isSlowCallWarning(r.msg)) ||
                                         /^调用接口/.test(r.msg)), []);
    calls.push({ marker: 'r-mapform', logged: true, app: '', name: '', err: got.error });
  });

  test('SIGHUP keeps the open connection and accepts new ones', async () => {
    const old = await h.RawConn.open(port);
    const body = (s) => h.callBody([['Test', [s]]]);
    assert.deepEqual(h.replyText(await old.request(body('hup-1'), prefix())),
                     { kind: 'R', text: 'ok - hup-1' });
    server.signal('SIGHUP');
    // The listener closes and opens again: a new connection succeeds within the bounded wait.
    const fresh = await h.poll('a new connection after SIGHUP', async () => {
      try {
        const c = await h.RawConn.open(port);
        const r = h.replyText(await c.request(body('hup-new'), prefix()));
        c.close();
        return r.text === 'ok - hup-new' ? r : undefined;
      } catch {
        return undefined;
      }
    });
    assert.equal(fresh.kind, 'R');
    assert.deepEqual(h.replyText(await old.request(body('hup-2'), prefix())),
                     { kind: 'R', text: 'ok - hup-2' });
    old.close();
  });

  test('SIGTERM lets the running call finish, refuses new ones, flushes and exits 0', async () => {
    const running = await h.RawConn.open(port);
    const late = await h.RawConn.open(port);
    const batch = [];
    for (let i = 0; i < 8; i++) batch.push(['Test', [`term-${i}`]]);
    const t0 = Date.now();
    const reply = running.request(h.callBody(batch), prefix());
    await new Promise((r) => setTimeout(r, 120));
    server.signal('SIGTERM');
    // Once the listener is closed the stop flag follows at once; a call that still slipped in
    // before it is answered normally.
    await h.poll('the listener to close', () => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => { s.destroy(); resolve(undefined); });
      s.once('error', () => resolve(true));
    }));
    const stopped = await h.poll('"service stopped"', async () => {
      const r = h.replyText(await late.request(h.callBody([['Test', ['term-late']]]), prefix()));
      if (r.text !== 'ok - term-late') return r;
      lateServed += 1;  // slipped in before the stop flag: answered and logged as usual
      return undefined;
    });
    assert.deepEqual(stopped, { kind: 'E', text: 'service stopped' });
    const body = await reply;
    const atReply = server.stderr.length;
    assert.equal(body, batch.map(([, [s]]) => `Rs${`ok - ${s}`.length}"ok - ${s}"`).join('') + 'z');
    assert.ok(Date.now() - t0 >= 8 * 50);
    assert.equal(await server.waitExit(), 0);
    // The stop sequence ends only after the running call has been answered.
    const done = server.stderr.findIndex((l) => l.includes('"msg":"服务已停止"'));
    assert.ok(done >= atReply, `"服务已停止" at line ${done}, the reply came at ${atReply}`);
    running.close();
    late.close();
    calls.push({ marker: '"term-0"', logged: true, app: kApp, name: 'Test' });
  });

  test('the call log holds every record it must, and no other', async () => {
    const records = h.dumpedRecords(dump);
    for (const r of records) {
      assert.equal(r.logstore, 'kovo');
      assert.equal(r.topic, 'kovo');
      assert.match(r.contents.time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
      assert.equal(r.contents.debug, 'true');
    }
    for (const c of calls) {
      const found = records.filter((r) => c.marker === null
        ? r.contents.cmd === 'Cs4"Test"z' || r.contents.cmd === 'Cs4"Test"a{}z'
        : r.contents.cmd.includes(c.marker));
      const where = `${c.rule || c.name || c.marker}: ${JSON.stringify(found)}`;
      if (!c.logged) {
        assert.deepEqual(found, [], where);
        continue;
      }
      assert.equal(found.length, 1, where);
      const got = found[0].contents;
      assert.equal(got.app, c.app, where);
      assert.equal(got.name, c.name, where);
      if (c.err === undefined) assert.ok(!('err' in got), where);
      else assert.equal(got.err, c.err, where);
      if (c.secret) assert.ok(!got.cmd.includes(c.secret), `secret in the call log: ${got.cmd}`);
    }
    assert.ok(!records.some((r) => r.contents.cmd.includes(kAesKey)), 'AES key in the call log');
    // Only the late calls that were answered normally are logged; the refused ones are not.
    assert.equal(records.filter((r) => r.contents.cmd.includes('term-late')).length, lateServed);
  });

  test('-pprof leaves a non-empty cpu.pprof', async () => {
    const p2 = await h.freePort();
    const s = startServer(env, ['-pprof', '-port', String(p2)], 'kovoserver -pprof');
    await s.waitForLog('info', new RegExp(`^TCP服务启动: ${p2}$`));
    await h.waitListening(p2);
    assert.ok(s.logs().some((r) => r.msg === 'enable pprof'));
    const c = h.client(p2, prefix());
    for (let i = 0; i < 5; i++) {
      await c.invoke('AesEncryptStr', ['x'.repeat(100000), kAesKey]);
    }
    s.signal('SIGINT');
    assert.equal(await s.waitExit(), 0);
    assert.ok(s.logs().some((r) => r.msg === 'write to cpu.pprof'));
    const size = fs.statSync(path.join(s.cwd, 'cpu.pprof')).size;
    assert.ok(size > 0, 'cpu.pprof is empty');
  });

  test('"version x" starts the service; a taken port exits 1 without the stop sequence', async () => {
    const holder = net.createServer();
    await new Promise((r) => holder.listen(0, '127.0.0.1', r));
    const taken = holder.address().port;
    try {
      const s = startServer(env, ['-port', String(taken), 'version', 'x'], 'kovoserver taken');
      assert.equal(await s.waitExit(), 1);
      const msgs = s.logs().map((r) => `${r.level} ${r.msg}`);
      assert.ok(msgs.includes('info 启动服务...'), msgs.join('\n'));
      assert.ok(msgs.some((m) => m.startsWith('error RPC服务启动失败: ')), msgs.join('\n'));
      assert.ok(!msgs.includes('info 服务已停止'));
      assert.equal(s.stdout.filter((l) => l.startsWith('Build time')).length, 0);
    } finally {
      holder.close();
    }
  });

  test('the process exits with status 1 about ten seconds after the center drops the link',
       async () => {
    const p2 = await h.freePort();
    const s = startServer(env, ['-port', String(p2)], 'kovoserver (center loss)');
    await s.waitForLog('info', new RegExp(`^TCP服务启动: ${p2}$`));
    await s.waitForLog('info', /^connecting gateway \(id: 1\) .* succeed$/);
    const t0 = Date.now();
    platform.signal('SIGUSR1');
    await platform.waitForStdout(/^center links dropped$/);
    assert.equal(await s.waitExit(30000), 1, s.tail());
    const waited = Date.now() - t0;
    assert.ok(waited >= 9500 && waited < 20000, `exited ${waited} ms after the drop`);
    const msgs = s.logs().map((r) => `${r.level} ${r.msg}`);
    const order = ['warn center server on close', 'info 服务已停止',
                   'warn service exit. (because center disconnect)'];
    const at = order.map((m) => msgs.indexOf(m));
    assert.ok(at.every((i) => i >= 0), msgs.join('\n'));
    assert.deepEqual([...at].sort((a, b) => a - b), at, msgs.join('\n'));
    others.push(s);
  });

  await h.finishCases(cases, {
    servers: () => [server, ...others],
    stop: async () => {
      if (server) server.signal('SIGKILL');
      const fakes = [sls, center, center2, platform];
      for (const f of fakes) f.signal('SIGTERM');
      await Promise.all(fakes.map((f) => f.waitExit().catch(() => {})));
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
