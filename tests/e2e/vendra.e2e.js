// The internal RPC service through the real binary: registration and beats in the fake naming
// server (tools/fakenacos), the handle's methods called by a framework client (tools/vendracall)
// against MariaDB, Redis, the fake platform, the fake log service and tools/fakekafka's record,
// IPDisable through the public hprose client reaching the fake DDoS-defence service
// (tools/fakevarnholt), the deregistration at the stop, a start-up without the section and the
// start-ups that end on a bad listen address.
//
//   node vendra.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKEKAFKA FAKENACOS
//                      FAKEVARNHOLT VENDRACALL
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');
const { KafkaRecord, startFakeKafka } = require('./kafka_record');

const [serverBin, centerBin, slsBin, platformBin, kafkaBin, nacosBin, varnholtBin, callBin] =
  process.argv.slice(2);

const kApp = 'v1';
const kKey = 'v1-app-key';
const kName = 'kovo-e2e-vendra';  // the service's name in the naming server
const kNamespace = 'e2e-vendra';
const kLockDb = 11;  // the operation lock's Redis database, used by no other test
const kOnline = 90011;
const kOnlineSession = '0123456789abcdef0123456789abcdef';
const kInstancePath = '/nacos/v1/ns/instance';
const kBeatPath = '/nacos/v1/ns/instance/beat';
// How long one IPDisable answer may take to follow a change of the "varnholt" nodes: the
// service's list follows the naming server's after a poll (cacheMillis 1 s here), and a silent
// node answers only at the call's 10-second deadline.
const kNodeChange = 60000;

// The requests the fake naming server printed, in the order it recorded them.
function nacosRequests(nacos) {
  return nacos.stdout.filter((l) => l.startsWith('request ')).map((l) => JSON.parse(l.slice(8)));
}

function waitNacos(nacos, what, pred, n = 1, timeout) {
  return nacos.waitFor(what, () => {
    const got = nacosRequests(nacos).filter(pred);
    return got.length >= n ? got : undefined;
  }, timeout);
}

function post(port, pathAndQuery) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: pathAndQuery,
                               agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        if (res.statusCode !== 200) reject(new Error(`POST ${pathAndQuery}: ${res.statusCode} ${text}`));
        else resolve(text);
      });
    });
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  const mysql = h.mysqlServer();
  const redis = process.env.KOVO_TEST_REDIS;
  if (!mysql || !redis || !callBin) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-e2e-vendra-');
  const mysqlDb = `kovo_e2e_vendra_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'users.sql'));

  const nacos = new h.Proc('fakenacos', nacosBin,
                           ['--port', '0', '--cache-millis', '1000', '--beat-ms', '500',
                            '--print-requests']);
  const nacosPort = Number((await nacos.waitForStdout(/^listening on (\d+)$/))[1]);
  const dump = path.join(work, 'sls.jsonl');
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's', '--dump', dump]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const kafkaFile = path.join(work, 'kafka.jsonl');
  const { kafka, kafkaAddr } = await startFakeKafka(kafkaBin, 'promotion', kafkaFile);
  const { platform, platformPort, control } = await startFakePlatform(platformBin);
  const record = new KafkaRecord(kafkaFile);

  const db = `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 16}`;
  // A configuration directory whose server.yaml ends with `zelsdk` (none when null).
  let runs = 0;
  const configure = (zelsdk) => {
    const dir = path.join(work, `config-${++runs}`);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'apps.yaml'),
                     `${kApp}:\n  name: V1\n  key: ${kKey}\n  actions: [all]\n  allow_data: [0]\n`);
    fs.writeFileSync(path.join(dir, 'props.yaml'), '14: money\n15: money\n251: prop\n' +
                     Array.from({ length: 40 }, (_, i) => `${2000 + i}: prop\n`).join(''));
    fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: ""
save_call_log: false
write_kafka: true
main_db: ${db}
redis: {addr: "${redis}", database: ${kLockDb}}
kafka: {brokers: ["${kafkaAddr}"]}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-vendra-${runs}, password: e2e-pass, version: 1, req_timeout: 5}
${zelsdk === null ? '' : `zelsdk: ${zelsdk}`}
`);
    return dir;
  };
  const section = (addr) => `{name: ${kName}, key: unused-key, addr: "${addr}", ` +
                            `nacos_namespaceid: ${kNamespace}, nacos_ip: 127.0.0.1, nacos_port: ${nacosPort}}`;
  const start = (confDir, port) => h.startConfigured({
    serverBin, centerBin, confDir, appid: 'kovo-e2e-vendra', runPrefix: 'kovo-e2e-vendra-run-', port,
  });

  const vendraPort = await h.freePort();
  const main = await start(configure(section(`127.0.0.1:${vendraPort}`)));
  const { server, port } = main;
  const servers = [server];
  const centers = [main.center];

  // One framework call through tools/vendracall: { ok, reply } or { ok: false, kind, error }.
  const vcall = async (method, args, meta = {}) => {
    const flags = ['--nacos-ip', '127.0.0.1', '--nacos-port', String(nacosPort),
                   '--namespace', kNamespace];
    for (const [k, v] of Object.entries(meta)) flags.push('--meta', `${k}=${v}`);
    const p = new h.Proc('vendracall', callBin, [...flags, `${kName}.${method}`, JSON.stringify(args)]);
    const code = await p.waitExit(30000);
    assert.equal(code, 0, `vendracall ${method}: ${p.tail()}`);
    assert.equal(p.stdout.length, 1, p.tail());
    return JSON.parse(p.stdout[0]);
  };
  // The empty group is the naming server's default group, which a name may carry in front.
  const ours = (r) => [kName, `DEFAULT_GROUP@@${kName}`].includes(r.params.serviceName);
  const registered = (r) => r.method === 'POST' && r.path === kInstancePath && ours(r);
  const beat = (r) => r.method === 'PUT' && r.path === kBeatPath && ours(r);

  let c;
  const ipDisable = (ip, ext) => h.outcome(c.invoke('IPDisable', [ip, ext]));
  // Polls IPDisable until it answers `want` (each answer may take up to the call's deadline).
  const ipDisableUntil = async (want, timeout = kNodeChange) => {
    const end = Date.now() + timeout;
    const seen = [];
    for (;;) {
      const r = await ipDisable('10.1.2.3', 'probe');
      if (r.ok && r.value === want) return;
      if (seen[seen.length - 1] !== JSON.stringify(r)) seen.push(JSON.stringify(r));
      if (Date.now() > end) throw new Error(`IPDisable never answered ${want}; answers: ${seen.join(', ')}`);
      await new Promise((res) => setTimeout(res, 100));
    }
  };
  const varnholts = [];
  const startVarnholt = async (...flags) => {
    const addr = `127.0.0.1:${await h.freePort()}`;
    const v = new h.Proc('fakevarnholt', varnholtBin,
                         ['--addr', addr, '--nacos-ip', '127.0.0.1', '--nacos-port', String(nacosPort),
                          '--namespace', kNamespace, '--print-calls', ...flags]);
    varnholts.push(v);
    await v.waitForStdout(/^serving on /);
    return v;
  };
  const stopVarnholt = async (v) => {
    v.signal('SIGTERM');
    assert.equal(await v.waitExit(30000), 0, v.tail());
  };
  const calls = (v) => v.stdout.filter((l) => l.startsWith('call ')).map((l) => JSON.parse(l.slice(5)));

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('the service starts, registers its name with weight 10 and beats', async () => {
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    await h.waitListening(port);
    const [reg] = await waitNacos(nacos, 'the registration', registered, 1, 30000);
    assert.deepEqual(
      [reg.params.ip, reg.params.port, reg.params.namespaceId, reg.params.groupName,
       Number(reg.params.weight), reg.params.ephemeral, reg.params.enabled, reg.params.healthy],
      ['127.0.0.1', String(vendraPort), kNamespace, 'DEFAULT_GROUP', 10, 'true', 'true', 'true'],
      JSON.stringify(reg));
    // The fake tells clients to beat every 500 ms.
    await waitNacos(nacos, 'beats', beat, 3, 30000);
    await platform.waitForStdout(/^gateway registration 1$/, 30000);
    c = h.client(port, h.signedPrefix(kApp, kKey));
  });

  test('Test and OpData', async () => {
    assert.deepEqual(await vcall('Test', { StrA: 'a', StrB: 'b' }), { ok: true, reply: { Ret: 'a : b' } });
    // The internal call has no calling application: a method error (status 2 on the wire).
    assert.deepEqual(await vcall('OpData', { UserID: 90001, OpType: 'add', Data: { 15: 10 } }),
                     { ok: false, kind: 'user', error: 'app not exist' });
  });

  test('UpdatePromotionData: one sorted, escaped record on "promotion"; bad arguments refused', async () => {
    const cases = [
      [{ UserID: 0, Data: { a: '1' } }, { ok: false, kind: 'user', error: 'userid invalid' }],
      [{ UserID: 5 }, { ok: false, kind: 'user', error: 'data empty' }],
    ];
    for (const [args, want] of cases) assert.deepEqual(await vcall('UpdatePromotionData', args), want, JSON.stringify(args));
    assert.deepEqual(await vcall('UpdatePromotionData', { UserID: 5, Data: { b: '<x>&', a: '1', id: '9' } }),
                     { ok: true, reply: { Status: 0, Msg: '' } });
    const [got] = await record.waitFor({ topic: 'promotion' });
    assert.equal(got.value, '{"__action__":"update","a":"1","b":"\\u003cx\\u003e\\u0026","id":"5"}');
    assert.equal(record.find({ topic: 'promotion' }).length, 1, 'the refused calls wrote nothing');
  });

  test('InsertSLS: the record under the metadata "app" as its topic', async () => {
    assert.deepEqual(await vcall('InsertSLS', { Table: 'vendra_store', Data: { k: 'v', n: '2' } }, { app: 'x' }),
                     { ok: true, reply: { Status: 0, Msg: '' } });
    const r = await h.poll('the log record', () =>
      h.dumpedRecords(dump).find((x) => x.logstore === 'vendra_store'));
    assert.equal(r.topic, 'x', JSON.stringify(r));
    assert.equal(r.contents.k, 'v', JSON.stringify(r));
    assert.equal(r.contents.n, '2', JSON.stringify(r));
  });

  test('WhereUser: an offline user is no user; an online one gives its hall and session', async () => {
    const off = await vcall('WhereUser', { UserID: 90001 });
    assert.equal(off.ok, false, JSON.stringify(off));
    assert.match(off.error, /user not exist$/);
    await control.addUser({ id: kOnline, session: kOnlineSession, hall: 5001, props: { 14: 7 } });
    // The platform link may still be on its way after the gateway registered.
    const on = await h.poll('the online user', async () => {
      const r = await vcall('WhereUser', { UserID: kOnline });
      return r.ok ? r : undefined;
    }, 30000);
    assert.deepEqual(on.reply, { UserID: kOnline, HallID: 5001, Session: kOnlineSession });
    assert.match(on.reply.Session, /^[0-9a-f]{32}$/);
  });

  test('GetProp: a stored user; 33 ids give an empty Data', async () => {
    // 90003: Money 100 with -50 pending, the bank 200, prop 251 = 5.
    assert.deepEqual(await vcall('GetProp', { UserID: 90003, DataIDs: [15, 14, 251] }),
                     { ok: true, reply: { Data: { 14: 200, 15: 50, 251: 5 } } });
    const many = Array.from({ length: 33 }, (_, i) => 2000 + i);
    assert.deepEqual(await vcall('GetProp', { UserID: 90003, DataIDs: many }), { ok: true, reply: { Data: {} } });
    assert.deepEqual(await vcall('GetProp', { UserID: 999999, DataIDs: [15] }), { ok: true, reply: { Data: {} } });
  });

  test('IPDisable reaches the DDoS-defence service: no node, "ok", its Msg, a silent node', async () => {
    assert.deepEqual(await ipDisable('1.2.3.4', 'e'), { ok: true, value: 'service list is empty' });
    let v = await startVarnholt('--status', '0');
    await ipDisableUntil('ok');
    assert.deepEqual(await ipDisable('1.2.3.4', 'e'), { ok: true, value: 'ok' });
    assert.deepEqual(calls(v).at(-1), { ip: '1.2.3.4', ext: 'e' });
    await stopVarnholt(v);
    v = await startVarnholt('--status', '3', '--msg', '封禁失败');
    await ipDisableUntil('封禁失败');
    await stopVarnholt(v);
    v = await startVarnholt('--silent');
    const t0 = Date.now();
    await ipDisableUntil('client request timeout');
    assert.ok(calls(v).length >= 1, v.tail());
    assert.ok(Date.now() - t0 >= 10000, 'the timeout came before the 10-second deadline');
    await stopVarnholt(v);
    await ipDisableUntil('service list is empty');
  });

  test('the stop deregisters before "服务已停止"; no beat after the deregistration', async () => {
    await post(nacosPort, `/fake/hold?method=DELETE&path=${encodeURIComponent(kInstancePath)}`);
    server.signal('SIGTERM');
    const gone = (r) => r.method === 'DELETE' && r.path === kInstancePath && ours(r);
    const [del] = await waitNacos(nacos, 'the deregistration', gone, 1, 30000);
    assert.deepEqual([del.params.ip, del.params.port, del.params.namespaceId],
                     ['127.0.0.1', String(vendraPort), kNamespace]);
    // While the naming server holds the answer, the stop has not finished.
    await server.settle(100, 3000);
    assert.ok(!server.logs().some((r) => r.msg === '服务已停止'), server.tail());
    await post(nacosPort, '/fake/release');
    await server.waitForLog('info', /^服务已停止$/, 30000);
    assert.equal(await server.waitExit(30000), 0);
    const all = nacosRequests(nacos);
    const at = all.findIndex(gone);
    assert.deepEqual(all.slice(at + 1).filter(beat), [], 'a beat after the deregistration');
    main.center.signal('SIGTERM');
  });

  // The runs below announce another name, so that the cases above see none of their requests.
  const kStopName = 'kovo-e2e-vendra-stop';
  const stopSection = (addr) => section(addr).replace(`name: ${kName},`, `name: ${kStopName},`);
  const stopNameRequests = (method, vport) => nacosRequests(nacos).filter((r) =>
    r.method === method && r.path === kInstancePath && r.params.port === String(vport) &&
    [kStopName, `DEFAULT_GROUP@@${kStopName}`].includes(r.params.serviceName));

  test('a taken Hprose port ends the process and leaves the internal server registered', async () => {
    const blocker = net.createServer();
    const taken = await new Promise((resolve) => blocker.listen(0, '0.0.0.0', () => resolve(blocker.address().port)));
    const vport = await h.freePort();
    const run = await start(configure(stopSection(`127.0.0.1:${vport}`)), taken);
    servers.push(run.server);
    centers.push(run.center);
    try {
      assert.equal(await run.server.waitExit(60000), 1, run.server.tail());
    } finally {
      blocker.close();
    }
    assert.ok(run.server.logs().some((r) => r.level === 'error' && /^RPC服务启动失败: /.test(r.msg)),
              run.server.tail());
    assert.deepEqual(stopNameRequests('DELETE', vport), [], 'the internal server was deregistered');
    run.center.signal('SIGTERM');
  });

  test('SIGTERM with a peer that reads none of its replies: status 0 within 15 s, deregistered', async () => {
    const vport = await h.freePort();
    const run = await start(configure(stopSection(`127.0.0.1:${vport}`)));
    servers.push(run.server);
    centers.push(run.center);
    await run.server.waitForLog('info', new RegExp(`^TCP服务启动: ${run.port}$`), 30000);
    await h.waitListening(vport);
    // 20,000 calls of 1 KB each: 20 MB of replies, far more than the sockets hold.
    const one = h.vendraFrame(kStopName, 'Test', 1, 'x'.repeat(1000));
    const many = Buffer.concat(Array.from({ length: 1000 }, () => one));
    const peer = net.connect(vport, '127.0.0.1');
    peer.on('error', () => {});
    await new Promise((resolve) => peer.once('connect', resolve));
    peer.pause();  // nothing is read
    for (let i = 0; i < 20; ++i) peer.write(many);
    // Everything has gone out and the server has read it all (its socket holds nothing unread):
    // its reader waits for more, its replies stuck behind a write that the peer never takes.
    const queues = () => {
      const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
      const out = {};
      for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
        const f = line.trim().split(/\s+/);
        if (f.length < 5) continue;
        const [tx, rx] = f[4].split(':').map((x) => parseInt(x, 16));
        if (f[1].endsWith(`:${hex(vport)}`) && f[2].endsWith(`:${hex(peer.localPort)}`)) out.serverRx = rx;
        if (f[1].endsWith(`:${hex(peer.localPort)}`) && f[2].endsWith(`:${hex(vport)}`)) out.peerTx = tx;
      }
      return out;
    };
    await h.poll('the server to read every call', () => {
      const q = queues();
      return peer.writableLength === 0 && q.serverRx === 0 && q.peerTx === 0 ? true : undefined;
    }, 120000);
    const t0 = Date.now();
    run.server.signal('SIGTERM');
    const code = await run.server.waitExit(15000);
    console.log(`stopped ${Date.now() - t0} ms after SIGTERM`);
    assert.ok(run.server.stderr.some((l) => l.includes(
      'vendra.TransportServer.close: requests still running or replies unwritten after 10s')), run.server.tail());
    assert.equal(code, 0, run.server.tail());
    assert.equal(stopNameRequests('DELETE', vport).length, 1, 'no deregistration');
    peer.destroy();
    run.center.signal('SIGTERM');
  });

  test('without a zelsdk section: no registry, server or client; IPDisable answers an error', async () => {
    const before = nacosRequests(nacos).length;
    const run = await start(configure(null));
    servers.push(run.server);
    centers.push(run.center);
    await run.server.waitForLog('info', new RegExp(`^TCP服务启动: ${run.port}$`), 30000);
    await h.waitListening(run.port);
    const plain = h.client(run.port, h.signedPrefix(kApp, kKey));
    assert.deepEqual(await h.outcome(plain.invoke('IPDisable', ['1.2.3.4', 'e'])),
                     { ok: false, error: 'vendra client not initialized' });
    run.server.signal('SIGTERM');
    await run.server.waitForLog('info', /^服务已停止$/, 30000);
    assert.equal(await run.server.waitExit(30000), 0);
    assert.deepEqual(nacosRequests(nacos).slice(before), [], 'the naming server was asked');
    run.center.signal('SIGTERM');
  });

  test('bad listen addresses end the start-up with status 2 and their panic line', async () => {
    // The empty address becomes ":", which the server announces with this host's address and
    // no port.
    const bad = [
      ['', /^failed to serve vendra: failed to register service: invalid service addr: [0-9.]*:$/],
      ['a:b:c', /^failed to init vendra: addr invalid$/],
    ];
    for (const [addr, line] of bad) {
      const run = await start(configure(section(addr)));
      servers.push(run.server);
      centers.push(run.center);
      assert.equal(await run.server.waitExit(60000), 2, `addr "${addr}"\n${run.server.tail()}`);
      assert.ok(run.server.logs().some((r) => r.level === 'panic' && line.test(r.msg)),
                `addr "${addr}": no panic line ${line}\n${run.server.tail()}`);
      run.center.signal('SIGTERM');
    }
  });

  await h.finishCases(cases, {
    servers: () => [...servers, ...varnholts],
    stop: async () => {
      for (const p of [...servers, ...varnholts, ...centers, nacos, sls, kafka, platform]) p.signal('SIGTERM');
      for (const p of [...servers, ...varnholts, ...centers, nacos, sls, kafka, platform]) {
        try {
          await p.waitExit(30000);
        } catch {
          // counted by the check that nothing is left
        }
      }
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
