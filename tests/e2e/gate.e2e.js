// The call gate's promises to the call log, on the real kovoserver against the fake configuration
// center, log service and platform: a stop under load keeps the record of every answered call,
// and a request that does not read to its end leaves its AES key out of the records.
//
//   node gate.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kApp = 'gate';
const kKey = 'gate-e2e-app-key';
const kAesKey = 'gate-e2e-aes-key-never-logged';
const kStops = 20;
const kConns = 6;

function writeConfig(dir, { sls, platformPort }) {
  fs.writeFileSync(path.join(dir, 'apps.yaml'), `
${kApp}:
  name: Gate
  key: ${kKey}
  actions: [AesEncryptStr, Test]
`);
  fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: ""
slow_api_limit: 1000
display_slow_log: false
save_call_log: true
save_all_call_log: false
sls: {name: kovo, endpoint: "${sls.endpoint}", access_key_id: ${sls.id}, access_key_secret: ${sls.secret}}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-gate-e2e, password: e2e-pass, version: 1, req_timeout: 5}
redis: {addr: "${process.env.KOVO_TEST_REDIS}", database: 6}
`);
}

// An AesEncryptStr call whose first argument is `marker`.
function aesCall(marker) {
  return `Cs13"AesEncryptStr"a2{s${marker.length}"${marker}"s${kAesKey.length}"${kAesKey}"}z`;
}

async function main() {
  if (!process.env.KOVO_TEST_REDIS) {
    console.log('SKIPPED: KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-gate-e2e-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const dump = path.join(work, 'sls.jsonl');
  const slsConf = { id: 'gate-e2e-id', secret: 'gate-e2e-secret' };
  const sls = new h.Proc('fake_sls', slsBin,
                         ['--key-id', slsConf.id, '--key-secret', slsConf.secret, '--dump', dump]);
  slsConf.endpoint = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  writeConfig(confDir, { sls: slsConf, platformPort });
  const center = new h.Proc('cfgcenter', centerBin, ['-dir', confDir, '-port', '0', '-hold', '1000']);
  const centerAt = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
  const env = {
    ...process.env,
    TZ: 'Asia/Shanghai',
    cfgcenter_appid: 'kovo-gate-e2e',
    cfgcenter_ip: centerAt,
    cfgcenter_namespaces: 'apps.yaml,server.yaml',
    cfgcenter_tagname: 'yaml',
  };
  const prefix = () => h.signedPrefix(kApp, kKey);
  const servers = [];
  const start = async (name) => {
    const port = await h.freePort();
    const cwd = h.tempDir('kovo-gate-e2e-run-');
    const s = new h.Proc(name, serverBin, ['-port', String(port)], { cwd, env });
    servers.push(s);
    await s.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`));
    // The line comes just before the listener opens.
    await h.poll('the listener', () => h.RawConn.open(port).then((c) => { c.close(); return true; },
                                                                  () => undefined));
    return { s, port };
  };

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test(`${kStops} stops under load: every answered call has its call-log record`, async () => {
    for (let round = 0; round < kStops; round++) {
      const { s, port } = await start(`kovoserver (stop ${round})`);
      const answered = [];
      let refused = 0;
      let signalled = false;
      const loops = [];
      for (let c = 0; c < kConns; c++) {
        const conn = await h.RawConn.open(port);
        loops.push((async () => {
          // Bounded: a connection stops at its first refusal or closed connection, or after
          // 100000 calls.
          for (let i = 0; i < 100000; i++) {
            const marker = `stop-${round}-${c}-${i}`;
            let body;
            try {
              body = await conn.request(aesCall(marker), prefix());
            } catch {
              break;  // the connection closed before the reply: not answered
            }
            if (body.startsWith('Ra2{')) {
              answered.push(marker);
              continue;
            }
            assert.deepEqual(h.replyText(body), { kind: 'E', text: 'service stopped' }, body);
            assert.ok(signalled, 'refused before the stop');
            refused++;
            break;
          }
          conn.close();
        })());
      }
      await h.poll('calls answered before the stop', () => (answered.length >= 50 ? true : undefined));
      signalled = true;
      s.signal('SIGTERM');
      await Promise.all(loops);
      assert.equal(await s.waitExit(), 0, s.tail());
      assert.ok(!s.stderr.some((l) => l.includes('failed to write call log')), s.tail());
      // The producer has sent everything before the process exited.
      const logged = new Set();
      for (const r of h.dumpedRecords(dump)) {
        const m = /^Cs13"AesEncryptStr"a2\{s\d+"(stop-[^"]+)"s6"\*\*\*\*\*\*"\}z$/.exec(r.contents.cmd);
        if (m) logged.add(m[1]);
      }
      const missing = answered.filter((m) => !logged.has(m));
      assert.deepEqual(missing, [], `round ${round}: ${answered.length} answered, ${refused} refused`);
    }
  });

  test('a request that does not read to its end leaves no AES key in the call log', async () => {
    const { s, port } = await start('kovoserver (malformed)');
    const bodies = {
      'no closing tag': `Cs13"AesEncryptStr"a2{s3"bad"s${kAesKey.length}"${kAesKey}"}`,
      'stray tag after the arguments':
        `Cs13"AesEncryptStr"a2{s3"bad"s${kAesKey.length}"${kAesKey}"}Xz`,
      'unfinished reference': `Cs13"AesEncryptStr"a2{s${kAesKey.length}"${kAesKey}"r7;}z`,
    };
    for (const [rule, body] of Object.entries(bodies)) {
      const conn = await h.RawConn.open(port);
      const reply = await conn.request(body, prefix()).catch((e) => `closed: ${e.message}`);
      assert.ok(!reply.startsWith('R'), `${rule}: answered ${reply}`);
      conn.close();
    }
    // A well-formed call after them, whose record shows the others have been sent too.
    const conn = await h.RawConn.open(port);
    assert.ok((await conn.request(aesCall('malformed-done'), prefix())).startsWith('Ra2{'));
    conn.close();
    s.signal('SIGTERM');
    assert.equal(await s.waitExit(), 0, s.tail());
    const records = h.dumpedRecords(dump);
    assert.ok(records.some((r) => r.contents.cmd.includes('"malformed-done"')));
    const masked = records.filter((r) => r.contents.cmd === 'Cs13"AesEncryptStr"******');
    assert.equal(masked.length, Object.keys(bodies).length, JSON.stringify(masked));
    for (const r of masked) {
      assert.equal(r.contents.app, kApp);
      assert.ok(r.contents.err, JSON.stringify(r.contents));
    }
    const leaks = records.filter((r) => JSON.stringify(r).includes(kAesKey));
    assert.deepEqual(leaks, [], 'AES key in the call log');
    assert.ok(!s.stderr.some((l) => l.includes(kAesKey)), 'AES key in the service log');
  });

  await h.finishCases(cases, {
    servers: () => servers,
    stop: async () => {
      for (const s of servers) s.signal('SIGKILL');
      const fakes = [sls, center, platform];
      for (const f of fakes) f.signal('SIGTERM');
      await Promise.all([...servers, ...fakes].map((f) => f.waitExit().catch(() => {})));
    },
    cleanup: () => h.removeRunData({ work }),
  });
}

h.runMain(main);
