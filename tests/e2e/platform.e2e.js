// The platform link of the real kovoserver, as the process starts it, against the fake platform
// packing with a substitution table that is not the built-in one: the configured table must reach
// the wire of the center and the gateway links, and the configured request time-out the request
// engine.
//
//   node platform.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL (scripts/test-services); exits 77 (skipped) without it.
'use strict';
const assert = require('node:assert/strict');
const h = require('./harness');
const { PlatformStack, tableHex } = require('./platform_stack');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kTable = tableHex(7, 3);     // the platform's table in these tests
const kOther = tableHex(11, 200);  // a table the platform does not use
const kCenterUp = /^connecting center server 127\.0\.0\.1:\d+ \.\.\. successed\. current server id: 9001$/;
const kGatewayUp = /^connecting gateway \(id: 1\) 127\.0\.0\.1:\d+ \.\.\. succeed$/;
const kNoTableWarning = /mix_table is not set/;

async function main() {
  const mysql = h.mysqlServer();
  if (!mysql) {
    console.log('SKIPPED: KOVO_TEST_MYSQL is not set: run under scripts/test-services');
    process.exit(77);
  }
  const stack = new PlatformStack(
    { server: serverBin, cfgcenter: centerBin, sls: slsBin, platform: platformBin }, mysql);
  await stack.start();
  const platform = await stack.platform(kTable);
  const section = (extra) => PlatformStack.section(platform, extra);

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let registrations = 0;  // center registrations the fake platform has seen so far

  test('start-up registers with the center and the gateway under the configured table',
       async () => {
    const env = await stack.config(section(`req_timeout: 5, mix_table: "${kTable}"`),
                                   'Test,LuaCMD');
    const s = await stack.server(env, 'kovoserver');
    await s.waitForLog('info', kCenterUp);
    await s.waitForLog('info', kGatewayUp);
    await platform.waitForStdout(new RegExp(`^center registration ${++registrations}$`));
    await platform.waitForStdout(/^gateway registration 1$/);
    await s.waitForLog('info', /^TCP服务启动: \d+$/);
    assert.ok(!s.logs().some((r) => kNoTableWarning.test(r.msg)), s.tail());

    // A platform request through the process's own request engine: a server command to the hall
    // server behind the gateway, answered by the fake within the 5-second time-out.
    const t0 = Date.now();
    const reply = await stack.client(s).invoke('LuaCMD', [{ servertype: '5', id: '5001',
                                                            cmd: 'lua print(1)' }]);
    const took = Date.now() - t0;
    assert.deepEqual(reply, [0, 'done: lua print(1)'], s.tail());
    assert.ok(took < 5000, `answered after ${took} ms`);
    assert.ok(!s.logs().some((r) => /message response timeout|invalid message id/.test(r.msg)),
              s.tail());
  });

  test('a service packing with another table than the platform cannot register: ' +
       '"register server timeout", status 2', async () => {
    const env = await stack.config(section(`req_timeout: 5, mix_table: "${kOther}"`));
    const s = await stack.server(env, 'kovoserver (other table)');
    // The fake reads the registration as noise and does not answer it.
    await platform.waitForStdout(new RegExp(`^center registration ${++registrations}$`), 20000);
    assert.equal(await s.waitExit(30000), 2, s.tail());
    const panic = s.logs().filter((r) => r.level === 'panic');
    assert.deepEqual(panic.map((r) => r.msg), ['register server timeout'], s.tail());
    assert.ok(!s.logs().some((r) => /^TCP服务启动/.test(r.msg)), 'the RPC server started');
  });

  test('a configured table that is no permutation is refused at start-up with status 2',
       async () => {
    const twice = '0303' + kTable.slice(4);  // byte 3 twice, byte 10 never
    const env = await stack.config(section(`req_timeout: 5, mix_table: "${twice}"`));
    const before = registrations;
    const s = await stack.server(env, 'kovoserver (bad table)');
    assert.equal(await s.waitExit(30000), 2, s.tail());
    const panic = s.logs().filter((r) => r.level === 'panic');
    assert.equal(panic.length, 1, s.tail());
    assert.match(panic[0].msg, /mix_table is not a permutation of the 256 byte values/);
    // Refused before the first dial.
    await platform.settle();
    assert.ok(!platform.stdout.includes(`center registration ${before + 1}`), platform.tail());
  });

  test('without a configured table the built-in one is used, with a warning', async () => {
    const builtIn = await stack.platform(null, 'fakeplatform (built-in table)');
    const env = await stack.config(PlatformStack.section(builtIn, 'req_timeout: 5'));
    const s = await stack.server(env, 'kovoserver (no table)');
    await s.waitForLog('info', kCenterUp);
    await s.waitForLog('warn', kNoTableWarning);
  });

  await h.finishCases(cases, { servers: () => stack.servers, stop: () => stack.stop() });
}

h.runMain(main);
