// The real kovoserver when the system refuses it threads: the process is put into a pids cgroup
// of its own whose limit is its thread count at that moment. A tokened management request and an
// internal RPC connection whose task cannot start are closed, each refusal is logged once for its
// run, the process goes on and, once threads may be started again, answers the next management
// request and internal call and ends with status 0 on TERM.
//
//   node threadlimit.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKENACOS
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services) and a writable cgroup v1 pids
// controller at /sys/fs/cgroup/pids (root); exits 77 (skipped) without.
//
// A served management connection runs on a thread of the process's elastic pool, a parked one
// when there is one, so the limit alone refuses nothing while pool threads are parked. Tokened
// requests that announce a body with "Expect: 100-continue" and never send it each hold one pool
// thread (the "100 Continue" shows it was given one) until the first of them is refused: from then
// on no thread is parked and none can be started. An internal connection needs a thread when its
// event loop has none yet: the connections go to the loops in turn, and the first one that was
// served before the limit started the first loop and the loops' watcher.
'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');

const [serverBin, centerBin, slsBin, platformBin, nacosBin] = process.argv.slice(2);

const kToken = 'e2e-threadlimit-token';
const kName = 'kovo-e2e-threadlimit';  // the internal service's name in the naming server
const kNamespace = 'e2e-threadlimit';
const kPids = '/sys/fs/cgroup/pids';
const kGroupPrefix = 'kovo-e2e-';
// Management requests held at most while the parked pool threads are taken: well below the 64
// served at once, and far more than the pool keeps parked after the start-up.
const kMaxHeld = 48;

// A pids cgroup of this test, removed at the end however the test ends (a process still in it is
// moved back to the root group first). Groups of earlier runs whose test process is gone are
// removed when the next one is made.
class PidsGroup {
  // The group, or the reason it cannot be made here.
  static make() {
    try {
      for (const name of fs.readdirSync(kPids)) {
        const owner = Number(name.startsWith(kGroupPrefix) ? name.slice(kGroupPrefix.length).split('-')[0] : 0);
        if (owner > 0 && owner !== process.pid && !h.alive(owner)) new PidsGroup(path.join(kPids, name)).remove();
      }
      const dir = path.join(kPids, `${kGroupPrefix}${process.pid}-${crypto.randomBytes(4).toString('hex')}`);
      fs.mkdirSync(dir);
      const group = new PidsGroup(dir);
      process.on('exit', () => group.remove());
      if (!fs.existsSync(path.join(dir, 'pids.max'))) {
        group.remove();
        return { why: `${kPids} is not the pids controller (no pids.max in a new group)` };
      }
      return { group };
    } catch (e) {
      return { why: `${kPids}: ${e.code || e.message}` };
    }
  }

  constructor(dir) {
    this.dir = dir;
  }

  file(name) {
    return path.join(this.dir, name);
  }

  // Moves the process `pid` with all its threads into the group.
  add(pid) {
    fs.writeFileSync(this.file('cgroup.procs'), String(pid));
  }

  current() {
    return Number(fs.readFileSync(this.file('pids.current'), 'utf8').trim());
  }

  setMax(value) {
    fs.writeFileSync(this.file('pids.max'), String(value));
  }

  remove() {
    if (!fs.existsSync(this.dir)) return;
    try {
      for (const pid of fs.readFileSync(this.file('cgroup.procs'), 'utf8').split('\n').filter(Boolean)) {
        try {
          fs.writeFileSync(path.join(kPids, 'cgroup.procs'), pid);
        } catch {
          // ended meanwhile
        }
      }
      fs.rmdirSync(this.dir);
    } catch (e) {
      console.log(`could not remove ${this.dir}: ${e.message}`);
    }
  }
}

// One management connection that writes `head`: resolves with 'continued' once "100 Continue"
// arrives (the socket is left open and given as `sock`), or with the bytes that came before the
// server closed it ({ closed: true, text }).
function mgmtExchange(port, head, timeout = h.kWait) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let text = '';
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`no answer and no close within ${timeout} ms; got ${JSON.stringify(text)}`));
    }, timeout);
    sock.on('connect', () => sock.write(head));
    sock.on('data', (d) => {
      text += d.toString('latin1');
      if (text.startsWith('HTTP/1.1 100 Continue\r\n\r\n')) {
        clearTimeout(timer);
        resolve({ continued: true, sock });
      }
    });
    sock.on('error', () => {});  // a reset is a close too
    sock.on('close', () => {
      clearTimeout(timer);
      resolve({ closed: true, text });
    });
  });
}

const kInfo = `GET /info HTTP/1.1\r\nHost: x\r\nX-Manager-Token: ${kToken}\r\n\r\n`;
// A tokened request whose one byte of body never comes: served, it waits for it.
const kHold = `GET /info HTTP/1.1\r\nHost: x\r\nX-Manager-Token: ${kToken}\r\nContent-Length: 1\r\n` +
              'Expect: 100-continue\r\n\r\n';

// The processors the process `pid` may run on: its internal server has one event loop for each.
function cpuCount(pid) {
  const list = /Cpus_allowed_list:\s*(\S+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1];
  let n = 0;
  for (const part of list.split(',')) {
    const [a, b] = part.split('-').map(Number);
    n += b === undefined ? 1 : b - a + 1;
  }
  return n;
}

function listening(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return ['/proc/net/tcp', '/proc/net/tcp6'].some((f) => fs.readFileSync(f, 'utf8').split('\n').some((l) => {
    const c = l.trim().split(/\s+/);
    return c.length > 3 && c[1].endsWith(hex) && c[3] === '0A';
  }));
}

async function main() {
  const { mysql, redis } = h.testServices();
  const { group, why } = PidsGroup.make();
  if (!group) {
    console.log(`SKIPPED: no pids cgroup can be made (${why}): this test needs the cgroup v1 pids ` +
                `controller mounted read-write at ${kPids} and root`);
    process.exit(77);
  }
  const work = h.tempDir('kovo-e2e-threadlimit-');
  const mysqlDb = `kovo_e2e_threadlimit_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));

  const nacos = new h.Proc('fakenacos', nacosBin, ['--port', '0', '--cache-millis', '1000']);
  const nacosPort = Number((await nacos.waitForStdout(/^listening on (\d+)$/))[1]);
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's']);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const { platform, platformPort } = await startFakePlatform(platformBin);

  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const vendraPort = await h.freePort();
  const mgmtPort = await h.freePort();
  fs.writeFileSync(path.join(confDir, 'apps.yaml'), 'tl: {name: TL, key: tl-key, actions: [Test]}\n');
  fs.writeFileSync(path.join(confDir, 'props.yaml'), '14: money\n');
  fs.writeFileSync(path.join(confDir, 'server.yaml'), `
port: "1"
http_manager_port: ""
http_manager_token: ${kToken}
save_call_log: false
main_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 4}
redis: {addr: "${redis}", database: 6}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-threadlimit, password: e2e-pass, version: 1, req_timeout: 5}
zelsdk: {name: ${kName}, key: unused-key, addr: "127.0.0.1:${vendraPort}", nacos_namespaceid: ${kNamespace}, nacos_ip: 127.0.0.1, nacos_port: ${nacosPort}}
`);
  const { server, center, port } = await h.startConfigured({
    serverBin, centerBin, confDir, appid: 'kovo-e2e-threadlimit', runPrefix: 'kovo-e2e-threadlimit-run-',
    args: ['-httpport', String(mgmtPort)],
  });
  const held = [];  // management connections holding a pool thread each
  // The service's error lines, and the internal framework's in its own console form.
  const logged = (re) => server.logs().filter((r) => r.level === 'error' && re.test(r.msg)).map((r) => r.msg);
  const frameworkLogged = (re) => server.stderr.filter((l) => re.test(l));
  const kMgmtRefused = /^manager: cannot start a task for a connection: /;
  const kVendraRefused = /\tERROR\t\S+\tvendra\.TransportServer\.serve: failed to start connection task: /;
  // An internal call of Test: its reply frame holds "<a> : <b>".
  const callTest = (a) => h.vendraExchange(vendraPort, h.vendraFrame(kName, 'Test', 1, a));
  const answeredTest = (r, a) => r.reply && r.reply.includes(Buffer.from(`${a} : `));

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('the service starts with its management port and internal server', async () => {
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    await server.waitForLog('info', new RegExp(`^HTTP管理服务启动: ${mgmtPort}$`), 30000);
    await h.waitListening(mgmtPort);
    await h.poll('the internal server to listen', () => (listening(vendraPort) ? true : undefined), 30000);
    const info = await mgmtExchange(mgmtPort, kInfo);
    assert.match(info.text, /^HTTP\/1\.1 200 OK\r\n/, info.text);
    if (cpuCount(server.pid) > 1) {
      // The first loop and the watcher get their threads now: the next connection, on the
      // second loop, needs one more.
      const r = await callTest('before');
      assert.ok(answeredTest(r, 'before'), JSON.stringify(r));
    }
  });

  test('with no thread to be had: the tokened request and the internal call are closed', async () => {
    group.add(server.pid);
    const threads = group.current();
    group.setMax(threads);
    // Round by round: the parked pool threads are taken by held requests until one is refused;
    // then a plain tokened request is refused too, unless a thread was let go meanwhile.
    let rounds = 0;
    let refused = null;
    while (!refused && rounds < 3) {
      ++rounds;
      for (;;) {
        assert.ok(held.length < kMaxHeld, `${held.length} requests held and none refused`);
        const r = await mgmtExchange(mgmtPort, kHold);
        if (!r.continued) {
          assert.equal(r.text, '', 'the refused request got an answer');
          break;
        }
        held.push(r.sock);
      }
      const r = await mgmtExchange(mgmtPort, kInfo);
      if (r.closed && r.text === '') refused = r;
      else assert.match(r.text, /^HTTP\/1\.1 200 OK\r\n/, r.text);
    }
    assert.ok(refused, `a plain tokened request was answered in each of ${rounds} rounds`);
    console.log(`  limit ${threads} threads; ${held.length} requests held a pool thread before the first refusal; ` +
                `${rounds} round(s)`);
    const internal = await callTest('refused');
    assert.deepEqual(internal, { closed: true, got: Buffer.alloc(0) }, 'the internal call was answered');
    assert.equal(server.exitCode, undefined, server.tail());
    await server.waitFor('the refusal lines', () => (
      logged(kMgmtRefused).length >= rounds && frameworkLogged(kVendraRefused).length >= 1 ? true : undefined));
    // One line per run of refusals: each round's run ended with a request that was served.
    assert.equal(logged(kMgmtRefused).length, rounds, server.tail());
    assert.equal(frameworkLogged(kVendraRefused).length, 1, server.tail());
    console.log(`  logged: ${logged(kMgmtRefused)[0]}\n  ${frameworkLogged(kVendraRefused)[0]}`);
  });

  test('threads again: the next request and internal call are answered; TERM ends with 0', async () => {
    group.setMax('max');
    const info = await mgmtExchange(mgmtPort, kInfo);
    assert.match(info.text, /^HTTP\/1\.1 200 OK\r\n/, info.text);
    const r = await callTest('after');
    assert.ok(answeredTest(r, 'after'), JSON.stringify(r));
    for (const s of held.splice(0)) s.destroy();
    server.signal('SIGTERM');
    assert.equal(await server.waitExit(30000), 0, server.tail());
    center.signal('SIGTERM');
  });

  await h.finishCases(cases, {
    servers: () => [server],
    stop: async () => {
      group.remove();  // threads again, whatever the cases left
      for (const s of held) s.destroy();
      for (const p of [server, center, nacos, sls, platform]) p.signal('SIGTERM');
      for (const p of [server, center, nacos, sls, platform]) {
        try {
          await p.waitExit(30000);
        } catch {
          // counted by the check that nothing is left
        }
      }
    },
    cleanup: () => {
      group.remove();
      h.removeRunData({ mysql, mysqlDb, work });
    },
  });
}

h.runMain(main);
