// The service shell as operators meet it: signals during start-up and during a stop that hangs,
// the management port (one owner per port, every method, its size, token and time limits), the
// CPU profile's file mode and a dictionary reached through redirects.
//
//   node shell.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL (scripts/test-services); exits 77 (skipped) without it. Resource figures
// (the process's growth under a large body, the answer time beside slow clients) are printed;
// their bounds here are generous, the issue's tight ones are reported from the printed figures.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kApp = 'demo';
const kKey = 'demo-app-key-1';
const kToken = 'e2e-manager-token';

function writeConfig(dir, { mysql, mysqlDb, sls, platformPort, dictURL, guarded }) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'apps.yaml'), `${kApp}: {name: Demo, key: ${kKey}, actions: [Test]}\n`);
  fs.writeFileSync(path.join(dir, 'props.yaml'), '14: money\n');
  fs.writeFileSync(path.join(dir, 'server.yaml'), `
port: "1"
http_manager_port: ""
save_call_log: true
badword_dict_url: "${dictURL}"
${guarded ? `http_manager_token: ${kToken}\nsensitive_key: "0123456789abcdef0123456789abcdef"` : ''}
main_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 4}
redis: {addr: "${process.env.KOVO_TEST_REDIS}", database: 6}
sls: {name: kovo, endpoint: "${sls.endpoint}", access_key_id: ${sls.id}, access_key_secret: ${sls.secret}}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-shell-e2e, password: e2e-pass, version: 1, req_timeout: 5}
`);
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// The resident set of a process in KiB.
function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(m[1]);
}

// A raw HTTP exchange: writes `head`, then (when `bodyBytes`) up to that many zero bytes in 1 MiB
// pieces while the server keeps reading; resolves with what came back once the server closes.
function rawExchange(port, head, { bodyBytes = 0, host = '127.0.0.1', timeout = h.kWait } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, host);
    let got = '';
    let sent = 0;
    let answered = false;
    const timer = setTimeout(() => {
      sock.destroy();
      reject(new Error(`no answer within ${timeout} ms; got ${JSON.stringify(got)}`));
    }, timeout);
    const piece = Buffer.alloc(1 << 20);
    const pump = () => {
      while (!answered && sent < bodyBytes) {
        sent += piece.length;
        if (!sock.write(piece)) return sock.once('drain', pump);
      }
    };
    sock.on('connect', () => {
      sock.write(head);
      pump();
    });
    sock.on('data', (d) => {
      answered = true;
      got += d.toString('latin1');
    });
    sock.on('error', () => {});  // a reset after the answer is expected while still sending
    sock.on('close', () => {
      clearTimeout(timer);
      resolve({ text: got, sent });
    });
  });
}

const statusLine = (text) => text.split('\r\n')[0];
const bodyOf = (text) => text.slice(text.indexOf('\r\n\r\n') + 4);

async function main() {
  const mysql = h.mysqlServer();
  if (!mysql) {
    console.log('SKIPPED: KOVO_TEST_MYSQL is not set: run under scripts/test-services');
    process.exit(77);
  }
  process.umask(0o022);  // the servers inherit it
  const work = h.tempDir('kovo-shell-e2e-');
  const mysqlDb = `kovo_shell_e2e_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);

  const dump = path.join(work, 'sls.jsonl');
  const slsConf = { id: 'e2e-key-id', secret: 'e2e-key-secret' };
  const sls = new h.Proc('fake_sls', slsBin,
                         ['--key-id', slsConf.id, '--key-secret', slsConf.secret, '--dump', dump]);
  slsConf.endpoint = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const centerPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  // The service reaches the center through this relay, which counts the links it carries.
  let centerLinks = 0;
  const relay = net.createServer((down) => {
    centerLinks++;
    const up = net.connect(centerPort, '127.0.0.1');
    down.pipe(up).pipe(down);
    for (const s of [up, down]) s.on('error', () => { up.destroy(); down.destroy(); });
  });
  const platformPort = await listen(relay);

  // The dictionary: "/dict" redirects twice to the list; in "hang" mode it never answers.
  let dictMode = 'redirect';
  const dictHits = [];
  const held = [];
  const dict = http.createServer((req, res) => {
    dictHits.push(req.url);
    if (dictMode === 'hang') return held.push(res);
    if (req.url === '/dict') return res.writeHead(302, { Location: '/dict-moved' }).end();
    if (req.url === '/dict-moved') return res.writeHead(301, { Location: '/dict.txt' }).end();
    if (req.url === '/dict.txt') return res.end('坏人\n傻瓜\n');
    res.writeHead(404).end();
  });
  const dictURL = `http://127.0.0.1:${await listen(dict)}/dict`;

  const centers = {};
  for (const [name, guarded] of [['open', false], ['guarded', true]]) {
    const dir = path.join(work, name);
    writeConfig(dir, { mysql, mysqlDb, sls: slsConf, platformPort, dictURL, guarded });
    const c = new h.Proc(`cfgcenter (${name})`, centerBin, ['-dir', dir, '-port', '0', '-hold', '1000']);
    centers[name] = { proc: c, at: (await c.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1] };
  }
  const envFor = (name) => ({
    ...process.env,
    TZ: 'Asia/Shanghai',
    cfgcenter_appid: 'kovo-shell-e2e',
    cfgcenter_ip: centers[name].at,
    cfgcenter_namespaces: 'apps.yaml,props.yaml,server.yaml',
    cfgcenter_tagname: 'yaml',
  });
  const servers = [];
  const start = (config, args, name) => {
    const cwd = h.tempDir('kovo-shell-run-');
    const p = new h.Proc(name, serverBin, args, { cwd, env: envFor(config) });
    p.cwd = cwd;
    servers.push(p);
    return p;
  };
  const started = async (p, port) => p.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('a stop signal during start-up ends the process at once, before the center', async () => {
    dictMode = 'hang';
    const hits = dictHits.length;
    const s = start('open', ['-port', String(await h.freePort())], 'kovoserver (early TERM)');
    await h.poll('the dictionary request', () => (dictHits.length > hits ? true : undefined));
    s.signal('SIGTERM');
    // The download it hangs in has a 60-second limit; the signal does not wait for it.
    assert.equal(await s.waitExit(10000), 'SIGTERM', s.tail());
    assert.equal(centerLinks, 0, 'the center was reached');
    assert.ok(!s.logs().some((r) => /^TCP服务启动/.test(r.msg)), s.tail());
    for (const res of held.splice(0)) res.destroy();
    dictMode = 'redirect';
  });

  const rpcPort = await h.freePort();
  const mgmtPort = await h.freePort();
  let main;  // the instance with the open management port

  test('a dictionary behind redirects loads; the unsafe settings are warned about', async () => {
    const hits = dictHits.length;
    main = start('open', ['-port', String(rpcPort), '-httpport', String(mgmtPort)], 'kovoserver');
    await started(main, rpcPort);
    await main.waitForLog('info', new RegExp(`^HTTP管理服务启动: ${mgmtPort}$`));
    await h.waitListening(mgmtPort);  // the line is written just before the port opens
    assert.deepEqual(dictHits.slice(hits), ['/dict', '/dict-moved', '/dict.txt']);
    const logs = main.logs();
    assert.ok(!logs.some((r) => /badword/.test(r.msg)), main.tail());
    assert.ok(logs.some((r) => r.level === 'warn' && /^sensitive_key is missing or not 32 bytes/.test(r.msg)),
              main.tail());
    assert.ok(logs.some((r) => r.level === 'warn' &&
                         r.msg.startsWith(`http_manager_token is empty: the management port ${mgmtPort} is open`)),
              main.tail());
  });

  test('a second instance on the same management port ends at panic level with status 2', async () => {
    const other = start('open', ['-port', String(await h.freePort()), '-httpport', String(mgmtPort)],
                        'kovoserver (second on the port)');
    assert.equal(await other.waitExit(30000), 2, other.tail());
    const panic = other.logs().filter((r) => r.level === 'panic');
    assert.deepEqual(panic.map((r) => r.msg),
                     [`HTTP管理服务启动失败: listen tcp :${mgmtPort}: bind: Address already in use`]);
    // The first still owns the port alone.
    for (let i = 0; i < 10; i++) {
      assert.equal(statusLine((await rawExchange(mgmtPort, 'GET /x HTTP/1.1\r\n\r\n')).text),
                   'HTTP/1.1 200 OK');
    }
  });

  test('every method on an unknown path answers an empty 200, on IPv6 too', async () => {
    for (const method of ['PUT', 'DELETE', 'PATCH', 'OPTIONS', 'GET', 'POST']) {
      const { text } = await rawExchange(mgmtPort, `${method} /no/such/page HTTP/1.1\r\nContent-Length: 0\r\n\r\n`);
      assert.equal(statusLine(text), 'HTTP/1.1 200 OK', method);
      assert.equal(bodyOf(text), '', method);
    }
    const { text } = await rawExchange(mgmtPort, 'PUT / HTTP/1.1\r\n\r\n', { host: '::1' });
    assert.equal(statusLine(text), 'HTTP/1.1 200 OK');
  });

  test('256 MiB bodies are refused with 413 unread and the process does not grow', async () => {
    // Four connections at once first, so the tasks that serve them exist before the reading.
    await Promise.all([0, 1, 2, 3].map(() =>
        rawExchange(mgmtPort, 'POST /warm HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc')));
    const before = rssKiB(main.pid);
    const answers = await Promise.all([0, 1, 2, 3].map(() => rawExchange(
        mgmtPort, 'POST /x HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n', { bodyBytes: 256 << 20 })));
    const after = rssKiB(main.pid);
    for (const a of answers) assert.equal(statusLine(a.text), 'HTTP/1.1 413 Request Entity Too Large');
    console.log(`  rss before ${before} KiB, after four 256 MiB posts ${after} KiB ` +
                `(growth ${after - before} KiB); bytes written per post: ` +
                answers.map((a) => a.sent).join(', '));
    // A body read or held would add hundreds of MiB; the sanitizers' allocators and the threads'
    // stacks move the figure by a few MiB from one build to another.
    assert.ok(after - before < 16384, `the process grew by ${after - before} KiB`);
  });

  test('a second TERM ends the process while its stop sequence hangs', async () => {
    const c = h.client(rpcPort, h.signedPrefix(kApp, kKey));
    assert.equal(await c.invoke('Test', ['a']), 'ok - a');
    sls.signal('SIGSTOP');  // the log service stops answering: closing its producer hangs
    try {
      assert.equal(await c.invoke('Test', ['b']), 'ok - b');
      main.signal('SIGTERM');
      await h.poll('the RPC listener to close', () => new Promise((resolve) => {
        const s = net.connect(rpcPort, '127.0.0.1');
        s.on('connect', () => { s.destroy(); resolve(undefined); });
        s.on('error', () => resolve(true));
      }));
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(main.exitCode, undefined, 'the stop sequence did not hang: ' + main.tail());
      main.signal('SIGTERM');
      assert.equal(await main.waitExit(10000), 'SIGTERM', main.tail());
      assert.ok(!main.logs().some((r) => r.msg === '服务已停止'), main.tail());
    } finally {
      sls.signal('SIGCONT');
    }
  });

  test('slow clients do not hold the guarded port; tokens and sizes are judged first', async () => {
    const port = await h.freePort();
    const mgmt = await h.freePort();
    const s = start('guarded', ['-port', String(port), '-httpport', String(mgmt)], 'kovoserver (guarded)');
    await started(s, port);
    await s.waitForLog('info', new RegExp(`^HTTP管理服务启动: ${mgmt}$`));
    await h.waitListening(mgmt);
    assert.ok(!s.logs().some((r) => r.level === 'warn' && /sensitive_key|http_manager_token/.test(r.msg)),
              s.tail());
    const refused = await rawExchange(mgmt, 'GET /x HTTP/1.1\r\n\r\n');
    assert.equal(statusLine(refused.text), 'HTTP/1.1 403 Forbidden');
    assert.equal(bodyOf(refused.text), 'forbidden');
    const big = await rawExchange(mgmt, 'POST /x HTTP/1.1\r\nContent-Length: 268435456\r\n\r\n',
                                  { bodyBytes: 256 << 20 });
    assert.equal(statusLine(big.text), 'HTTP/1.1 413 Request Entity Too Large');

    // Eight connections that send one byte of their headers every 2 seconds.
    const slow = [];
    for (let i = 0; i < 8; i++) {
      const sock = net.connect(mgmt, '127.0.0.1');
      const line = Buffer.from('GET /slow HTTP/1.1\r\nX-Slow: ' + 'a'.repeat(100));
      let at = 0;
      const closed = new Promise((resolve) => sock.on('close', resolve));
      sock.on('error', () => {});
      sock.on('connect', () => { sock.write(line.subarray(at, ++at)); });
      const timer = setInterval(() => { if (at < line.length) sock.write(line.subarray(at, ++at)); }, 2000);
      slow.push({ sock, closed, timer, done: false });
      closed.then(() => { slow[i].done = true; clearInterval(timer); });
    }
    await new Promise((r) => setTimeout(r, 2500));  // every slow client has begun its headers
    const t0 = Date.now();
    const ninth = await rawExchange(mgmt, `GET /ninth HTTP/1.1\r\nX-Manager-Token: ${kToken}\r\n\r\n`);
    const took = Date.now() - t0;
    console.log(`  the ninth, tokened request answered in ${took} ms beside 8 slow clients`);
    assert.equal(statusLine(ninth.text), 'HTTP/1.1 200 OK');
    assert.ok(slow.every((c) => !c.done), 'a slow client was dropped before the ninth answered');
    assert.ok(took < 5000, `took ${took} ms`);
    // The slow ones are dropped once their 10 seconds are up.
    await Promise.all(slow.map((c) => Promise.race([c.closed, new Promise((_, reject) =>
        setTimeout(() => reject(new Error('a slow client was never dropped')), 30000))])));
    s.signal('SIGTERM');
    assert.equal(await s.waitExit(30000), 0, s.tail());
  });

  test('cpu.pprof is created 0644 under umask 022', async () => {
    const port = await h.freePort();
    const s = start('open', ['-port', String(port), '-pprof'], 'kovoserver (pprof)');
    await started(s, port);
    const mode = fs.statSync(path.join(s.cwd, 'cpu.pprof')).mode & 0o777;
    assert.equal(mode.toString(8), '644');
    s.signal('SIGINT');
    assert.equal(await s.waitExit(30000), 0, s.tail());
  });

  test('the usage text names the program as it was invoked', async () => {
    const s = start('open', ['-nosuchflag'], 'kovoserver (bad flag)');
    assert.equal(await s.waitExit(30000), 2, s.tail());
    assert.ok(s.stderr.includes('flag provided but not defined: -nosuchflag'), s.tail());
    assert.ok(s.stderr.includes(`Usage of ${serverBin}:`), s.tail());
  });

  await h.finishCases(cases, {
    servers: () => servers,
    stop: async () => {
      sls.signal('SIGCONT');
      for (const p of servers) p.signal('SIGKILL');
      const fakes = [sls, platform, centers.open.proc, centers.guarded.proc];
      for (const f of fakes) f.signal('SIGTERM');
      await Promise.all([...fakes, ...servers].map((f) => f.waitExit().catch(() => {})));
      relay.close();
      dict.close();
      dict.closeAllConnections();
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
