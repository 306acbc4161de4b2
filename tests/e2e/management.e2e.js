// The management port of the real kovoserver beside the fake platform: exact paths, the status
// pages, the switches and the gateway report, over HTTP on loopback.
//
//   node management.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL (scripts/test-services); exits 77 (skipped) without it.
'use strict';
const assert = require('node:assert/strict');
const h = require('./harness');
const { PlatformStack } = require('./platform_stack');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

async function get(port, target) {
  const res = await fetch(`http://127.0.0.1:${port}${target}`);
  return { status: res.status, body: await res.text() };
}

async function main() {
  const mysql = h.mysqlServer();
  if (!mysql) {
    console.log('SKIPPED: KOVO_TEST_MYSQL is not set: run under scripts/test-services');
    process.exit(77);
  }
  const stack = new PlatformStack(
    { server: serverBin, cfgcenter: centerBin, sls: slsBin, platform: platformBin }, mysql);
  await stack.start();
  const platform = await stack.platform(null);
  const env = await stack.config(PlatformStack.section(platform, 'req_timeout: 5'));
  const rpc = await h.freePort();
  const mgmt = await h.freePort();
  const s = new h.Proc('kovoserver', serverBin, ['-port', String(rpc), '-httpport', String(mgmt)],
                       { cwd: h.tempDir('kovo-e2e-mgmt-'), env });
  stack.servers.push(s);
  await h.waitListening(mgmt);
  await s.waitForLog('info', /^connecting gateway \(id: 1\) 127\.0\.0\.1:\d+ \.\.\. succeed$/);

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('paths match exactly: other case or a trailing slash answer 200 and nothing', async () => {
    for (const target of ['/Version', '/info/', '/version%2F', '/debug/pprof/heap']) {
      const r = await get(mgmt, target);
      assert.equal(r.status, 200, target);
      assert.equal(r.body, '', target);
    }
  });

  test('"/version" has four lines', async () => {
    const r = await get(mgmt, '/version');
    const lines = r.body.split('\n');
    assert.equal(lines.length, 5, r.body);
    assert.match(lines[0], /^Git branch: /);
    assert.match(lines[1], /^Git commit hash: /);
    assert.match(lines[2], /^Build time: /);
    assert.match(lines[3], /^Compiler version: /);
  });

  test('"/info" lists the bound methods with 0 and the main database only', async () => {
    const r = await get(mgmt, '/info');
    for (const part of ['\n用户信息缓存命中次数: ', '\n接口请求信息:\n', 'UserInfo : 0 (avg: 0 ms, total: 0 ms)\n',
                        '\n存储过程信息:\n', '\n各客户端连接数:\n', '\n任务数量: ', '\n\nMainDB:\n']) {
      assert.ok(r.body.includes(part), `${part} in ${r.body}`);
    }
    assert.ok(!r.body.includes('GameDB:') && !r.body.includes('WebDB:'), r.body);
  });

  test('"/info.json" keys sorted, no game or web database', async () => {
    const r = await get(mgmt, '/info.json');
    const json = JSON.parse(r.body);
    assert.deepEqual(Object.keys(json), ['api', 'center_requests', 'maindb', 'proc', 'requests',
                                         'tasks', 'user_info_cache_hit', 'user_register_cache_hit']);
    assert.deepEqual(json.api.UserInfo, { count: 0, duration: 0, avg: 0 });
  });

  test('"/debugtoggle" flips the live switch and back', async () => {
    assert.equal((await get(mgmt, '/debugtoggle')).body, 'Current: false\n');  // configured true
    assert.equal((await get(mgmt, '/debugtoggle')).body, 'Current: true\n');
  });

  test('"/gateways" lists gateway 1 and hall server 5001', async () => {
    // The hall server is announced on the gateway link after its registration.
    const r = await h.poll('hall server 5001 in the report', async () => {
      const got = await get(mgmt, '/gateways');
      return /\[5\]Hall/.test(got.body) ? got : undefined;
    });
    assert.match(r.body, /^No\. +GatewayID +IsConnected +Address\n1 +1 +true +127\.0\.0\.1:\d+\n/,
                 r.body);
    assert.match(r.body, /\n1 +5001 +1 +\[5\]Hall\n/, r.body);
    assert.match(r.body, /\nCurrentServerID: 9001\n$/, r.body);
  });

  test('"/removegateway" and "/conngateway" refusals', async () => {
    assert.equal((await get(mgmt, '/removegateway?id=x')).body, 'id 不能为空');
    assert.equal((await get(mgmt, '/conngateway?id=9&ip=127.0.0.1')).body, '参数错误');
  });

  test('"/showconfig" masks the keys, passwords and secrets', async () => {
    const r = await get(mgmt, '/showconfig');
    assert.ok(r.body.length > 0);
    for (const secret of ['demo-app-key-1', 'e2e-pass', 'e2e-key-secret']) {
      assert.ok(!r.body.includes(secret), `${secret} shown`);
    }
  });

  test('"/saveallcalllogtoggle" flips its switch', async () => {
    assert.equal((await get(mgmt, '/saveallcalllogtoggle')).body, 'Current: true\n');
    assert.equal((await get(mgmt, '/saveallcalllogtoggle')).body, 'Current: false\n');
  });

  test('"/system/cmd" by id reaches the server and answers its reply', async () => {
    const r = await get(mgmt, '/system/cmd?id=5001&servertype=5&cmd=lua+print(2)');
    assert.equal(r.body, 'done: lua print(2)');
    assert.ok(s.logs().some((l) => l.level === 'warn' && l.msg.includes('lua print(2)')), s.tail());
  });

  test('"/user", "/prop" and "/badwords" refusals and empty answers', async () => {
    assert.equal((await get(mgmt, '/user?id=99999')).body, '===== Via UserID =====\nnull\n\n\n');
    assert.equal((await get(mgmt, '/user')).body, '');
    assert.equal((await get(mgmt, '/prop')).body, 'userid error');
    assert.equal((await get(mgmt, '/badwords')).body, 'str不能为空');
  });

  await h.finishCases(cases, { servers: () => stack.servers, stop: () => stack.stop() });
}

h.runMain(main);
