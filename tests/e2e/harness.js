// Helpers of the whole-process tests: processes started with their output kept and bounded waits
// on it (ended with the test file however it ends), free loopback ports that no other test file
// is handed, a raw Hprose connection, signed clients of the public hprose client, the test
// MariaDB, and the check that every started process has ended.
'use strict';
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const kWait = 15000;  // the longest any single wait may take, in milliseconds

const started = [];  // every Proc started, to check and clean up at the end

// Under setpriv the kernel ends a child with SIGKILL when this process dies first, even by a
// signal no handler of ours sees (util-linux, part of every Debian system; without it the
// handlers below still end the children on every other way out).
const kSetpriv = ['/usr/bin/setpriv', '/bin/setpriv'].find((f) => fs.existsSync(f));

// One child process whose standard output and error lines are kept. Waits resolve as soon as a
// matching line arrives and reject with what arrived instead once their time is up.
class Proc {
  constructor(name, file, args, options = {}) {
    this.name = name;
    this.stdout = [];
    this.stderr = [];
    this.waiters = [];
    this.child = kSetpriv
      ? spawn(kSetpriv, ['--pdeathsig', 'KILL', '--', file, ...args],
              { stdio: ['ignore', 'pipe', 'pipe'], ...options })
      : spawn(file, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.pid = this.child.pid;
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        resolve({ code, signal });
      });
    });
    for (const stream of ['stdout', 'stderr']) {
      readline.createInterface({ input: this.child[stream] }).on('line', (line) => {
        this[stream].push(line);
        this.notify();
      });
    }
    this.child.once('exit', () => this.notify());
    started.push(this);
  }

  notify() {
    this.waiters = this.waiters.filter((w) => !w.check());
  }

  // The standard-error lines that are JSON log records.
  logs() {
    const out = [];
    for (const line of this.stderr) {
      if (!line.startsWith('{')) continue;
      try {
        out.push(JSON.parse(line));
      } catch {
        // a line that only looks like JSON is kept in stderr
      }
    }
    return out;
  }

  // Resolves with the first value `find` gives (not undefined) over the current output.
  waitFor(what, find, timeout = kWait) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          const v = find();
          if (v !== undefined) {
            clearTimeout(w.timer);
            resolve(v);
            return true;
          }
          if (this.exitCode !== undefined || this.exitSignal) {
            clearTimeout(w.timer);
            reject(new Error(`${this.name} ended (${this.exitCode}/${this.exitSignal}) ` +
                             `while waiting for ${what}\n${this.tail()}`));
            return true;
          }
          return false;
        },
      };
      if (w.check()) return;
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`${this.name}: no ${what} within ${timeout} ms\n${this.tail()}`));
      }, timeout);
      this.waiters.push(w);
    });
  }

  waitForStdout(re, timeout) {
    return this.waitFor(`stdout line ${re}`, () => {
      for (const l of this.stdout) {
        const m = re.exec(l);
        if (m) return m;
      }
      return undefined;
    }, timeout);
  }

  // The first log record at `level` whose message matches `re`.
  waitForLog(level, re, timeout) {
    return this.waitFor(`${level} log ${re}`, () =>
      this.logs().find((r) => r.level === level && re.test(r.msg)), timeout);
  }

  // Resolves with the exit status (or signal name); rejects when the process outlives `timeout`.
  async waitExit(timeout = kWait) {
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${this.name} still running after ${timeout} ms\n` +
                                                this.tail())), timeout);
    });
    try {
      const { code, signal } = await Promise.race([this.exited, limit]);
      return code === null ? signal : code;
    } finally {
      clearTimeout(timer);
    }
  }

  // Waits until no output line has arrived for `quiet` ms (at most `timeout` ms), so that the
  // lines of a call made before are all in.
  async settle(quiet = 50, timeout = 2000) {
    const end = Date.now() + timeout;
    let seen = -1;
    while (Date.now() < end) {
      const n = this.stdout.length + this.stderr.length;
      if (n === seen) return;
      seen = n;
      await new Promise((r) => setTimeout(r, quiet));
    }
  }

  signal(name) {
    if (this.exitCode === undefined && !this.exitSignal) process.kill(this.pid, name);
  }

  tail(n = 25) {
    return [`--- ${this.name} stdout`, ...this.stdout.slice(-n), `--- ${this.name} stderr`,
            ...this.stderr.slice(-n)].join('\n');
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

// Every process these tests started has ended.
function assertNoneLeft() {
  const left = started.filter((p) => p.exitCode === undefined && !p.exitSignal && alive(p.pid));
  assert.deepEqual(left.map((p) => `${p.name} (${p.pid})`), [], 'processes left behind');
}

// Ends whatever is still running, by process id (for a failed run).
function killAll() {
  for (const p of started) {
    if (p.exitCode === undefined && !p.exitSignal && alive(p.pid)) {
      try {
        process.kill(p.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

// However this process ends, the processes it started end with it and its temporary directories
// go: at exit (process.exit, the end of the event loop), on an error nothing caught, and on the
// signals a test runner sends.
process.on('exit', () => {
  killAll();
  releasePorts();
  removeTempDirs();
});
for (const [event, report] of [['uncaughtException', true], ['unhandledRejection', true]]) {
  process.on(event, (e) => {
    if (report) console.error(e);
    process.exit(1);
  });
}
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => process.exit(128 + os.constants.signals[signal]));
}

// Ports handed out are reserved against every process of these tests on the machine, so that
// two test files never get the same port: a file per port under kPortDir holds the pid of its
// owner. A file whose owner has died is taken over; this process's files go at exit.
const kPortDir = path.join(os.tmpdir(), 'kovo-e2e-ports');
const reservedPorts = [];

function reservePort(port) {
  fs.mkdirSync(kPortDir, { recursive: true });
  const file = path.join(kPortDir, String(port));
  for (let attempt = 0; attempt < 2; attempt++) {
    try {
      fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
      reservedPorts.push(file);
      return true;
    } catch (e) {
      if (e.code !== 'EEXIST') throw e;
    }
    let owner = 0;
    try {
      owner = Number(fs.readFileSync(file, 'utf8'));
    } catch {
      continue;  // released meanwhile
    }
    if (owner === process.pid || (owner > 0 && alive(owner))) return false;
    fs.rmSync(file, { force: true });
  }
  return false;
}

function releasePorts() {
  for (const file of reservedPorts.splice(0)) fs.rmSync(file, { force: true });
}

// A loopback port that nothing listened on when it was handed out and that no other test of
// these gets (freeLowPorts).
function freePort() {
  return freeLowPorts(1);
}

// A port the kernel picks for a listener on port 0, closed again (for a start where no lower
// port is known).
function ephemeralPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Whether `port` can be listened on, on every interface (as the management listener does).
function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '::', () => s.close(() => resolve(true)));
  });
}

// The lowest port the kernel hands out to sockets that name none (the outgoing connections of
// every other test), or 0 when unknown.
function ephemeralLow() {
  try {
    const low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8')
      .trim().split(/\s+/)[0]);
    return Number.isInteger(low) ? low : 0;
  } catch (e) {
    return 0;
  }
}

// The first of `count` ports in a row that were free a moment ago, reserved for this process
// (reservePort). They lie below the kernel's ephemeral range when they can, so that no other
// test's connection or listener on port 0 takes one of them meanwhile: before a program listens
// on them, or while one must stay closed.
async function freeLowPorts(count) {
  const low = ephemeralLow();
  for (let i = 0; i < 100; i++) {
    const port = low > 12000 ? 10000 + Math.floor(Math.random() * (low - 12000))
      : await ephemeralPort();
    if (port + count > 65535) continue;
    const taken = [];
    let free = true;
    for (let k = 0; free && k < count; k++) {
      free = reservePort(port + k);
      if (free) taken.push(port + k);
    }
    for (let k = 0; free && k < count; k++) free = await portFree(port + k);
    if (free) return port;
    for (const p of taken) {
      const file = path.join(kPortDir, String(p));
      reservedPorts.splice(reservedPorts.indexOf(file), 1);
      fs.rmSync(file, { force: true });
    }
  }
  throw new Error(`no ${count} free ports in a row`);
}

// A port whose next port was free too a moment ago (for programs that take the pair).
function freePortPair() {
  return freeLowPorts(2);
}

// A port that nothing listens on, and that no other test is handed meanwhile.
function closedPort() {
  return freeLowPorts(1);
}

// A fresh directory under the system's temporary one, removed when this process ends.
const tempDirs = [];
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.push(dir);
  return dir;
}

function removeTempDirs() {
  for (const dir of tempDirs.splice(0)) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // a process killed a moment ago may still be writing there: the directory stays
    }
  }
}

function md5(text) {
  return crypto.createHash('md5').update(text, 'utf8').digest('hex');
}

// The application prefix of a signed request: "app|ts|md5(app&ts&key)" and a zero byte.
function signedPrefix(app, key, ts = String(Math.floor(Date.now() / 1000))) {
  return Buffer.from(`${app}|${ts}|${md5(`${app}&${ts}&${key}`)}\0`, 'utf8');
}

// A client of the public hprose package whose requests start with `prefix` (none when null).
function client(port, prefix = null) {
  const hprose = require('hprose');
  const c = hprose.Client.create('tcp://127.0.0.1:' + port, []);
  c.timeout = kWait;
  if (prefix) {
    c.addFilter({
      outputFilter: (req) => Buffer.concat([prefix, Buffer.from(req)]),
      inputFilter: (resp) => resp,
    });
  }
  return c;
}

// The text of a call's error reply, or the result marked "ok:".
async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (e) {
    return { ok: false, error: e.message };
  }
}

// Hprose request bodies for ASCII names and texts.
function hstr(s) {
  return s.length ? `s${s.length}"${s}"` : 'e';
}
function callBody(calls) {
  let out = '';
  for (const [name, args] of calls) {
    out += `C${hstr(name)}`;
    if (args) out += `a${args.length ? args.length : ''}{${args.map(hstr).join('')}}`;
  }
  return out + 'z';
}

// A raw half-duplex Hprose connection: one frame out, one frame back, so a test knows which
// connection a call travels on.
class RawConn {
  static open(port) {
    return new Promise((resolve, reject) => {
      const sock = net.connect(port, '127.0.0.1');
      sock.once('connect', () => {
        sock.removeListener('error', reject);
        resolve(new RawConn(sock));
      });
      sock.once('error', reject);
    });
  }

  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.pending = null;
    this.closed = false;
    sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.deliver();
    });
    sock.on('error', () => {});
    sock.on('close', () => {
      this.closed = true;
      this.deliver();
    });
  }

  deliver() {
    if (!this.pending) return;
    if (this.buf.length >= 4) {
      const n = this.buf.readUInt32BE(0) & 0x7fffffff;
      if (this.buf.length >= 4 + n) {
        const body = this.buf.subarray(4, 4 + n).toString('utf8');
        this.buf = this.buf.subarray(4 + n);
        const { resolve, timer } = this.pending;
        this.pending = null;
        clearTimeout(timer);
        resolve(body);
        return;
      }
    }
    if (this.closed) {
      const { reject, timer } = this.pending;
      this.pending = null;
      clearTimeout(timer);
      reject(new Error('connection closed before the reply'));
    }
  }

  // Sends one request body (with an optional prefix) and resolves with the reply body.
  request(body, prefix = null, timeout = kWait) {
    const payload = Buffer.concat([prefix || Buffer.alloc(0), Buffer.from(body, 'utf8')]);
    const head = Buffer.alloc(4);
    head.writeUInt32BE(payload.length);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending = null;
        reject(new Error(`no reply within ${timeout} ms`));
      }, timeout);
      this.pending = { resolve, reject, timer };
      this.sock.write(Buffer.concat([head, payload]));
      this.deliver();
    });
  }

  close() {
    this.sock.destroy();
  }
}

// The reply text of one call: 'R' text or 'E' text; anything else is returned as it is.
function replyText(body) {
  const m = /^([RE])s(\d+)"(.*)"z$/s.exec(body);
  return m ? { kind: m[1], text: m[3] } : { kind: '?', text: body };
}

// One frame of the internal RPC framework (protocol "tcp", header and body in protobuf): a call
// of `service`.`method` with sequence id `seq` whose argument's first field is the text `strA`.
function vendraFrame(service, method, seq, strA) {
  const text = (field, s) => {
    const b = Buffer.from(s);
    const len = [];
    for (let n = b.length; ; n >>= 7) {
      if (n < 0x80) { len.push(n); break; }
      len.push((n & 0x7f) | 0x80);
    }
    return Buffer.concat([Buffer.from([(field << 3) | 2, ...len]), b]);
  };
  const header = Buffer.concat([text(1, service), text(2, method), Buffer.from([0x28, seq, 0x30, 11])]);
  const body = text(1, strA);
  const fixed = Buffer.alloc(12);
  fixed.set([0xac, 0xdf, 0, 0]);
  fixed.writeUInt32BE(12 + header.length + body.length, 4);
  fixed.writeUInt32BE(header.length, 8);
  return Buffer.concat([fixed, header, body]);
}

// A connection to the internal RPC port that sends `request` (frames of vendraFrame) and resolves
// with the first whole reply frame ({ reply }) or with what came before the server closed the
// connection ({ closed: true, got }); rejects when neither happens within `timeout` ms.
function vendraExchange(port, request, timeout = kWait) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let got = Buffer.alloc(0);
    const done = (fn, v) => {
      clearTimeout(timer);
      sock.destroy();
      fn(v);
    };
    const timer = setTimeout(() => done(reject, new Error(
      `no reply and no close on port ${port} within ${timeout} ms; got ${got.length} bytes`)), timeout);
    sock.on('connect', () => sock.write(request));
    sock.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.length >= 12 && got.length >= got.readUInt32BE(4)) {
        done(resolve, { reply: got.subarray(0, got.readUInt32BE(4)) });
      }
    });
    sock.on('error', () => {});  // a reset is a close too
    sock.on('close', () => done(resolve, { closed: true, got }));
  });
}

// Options of the mariadb client for the test server of KOVO_TEST_MYSQL, or null when unset.
function mysqlServer() {
  const spec = process.env.KOVO_TEST_MYSQL;
  if (!spec) return null;
  const m = /^([^:]*):(.*)@([^:@]+):(\d+)$/.exec(spec);
  if (!m) throw new Error('KOVO_TEST_MYSQL is not user:password@host:port: ' + spec);
  return { user: m[1], pass: m[2], host: m[3], port: m[4] };
}

function mysqlRun(server, sql) {
  execFileSync('mariadb', [...mariadbArgs(server), '-e', sql], { stdio: ['ignore', 'pipe', 'pipe'] });
}

function mariadbArgs(server) {
  return ['-h', server.host, '-P', server.port, '-u', server.user, `-p${server.pass}`,
          '--protocol=TCP'];
}

// Runs the SQL file `file` in database `db`.
function mysqlFile(server, db, file) {
  execFileSync('mariadb', [...mariadbArgs(server), db],
               { input: fs.readFileSync(file), stdio: ['pipe', 'pipe', 'pipe'] });
}

// The rows of `sql` in database `db`, tab-separated and without the header, trimmed.
function mysqlQuery(server, db, sql) {
  return execFileSync('mariadb', [...mariadbArgs(server), '-N', '-B', db, '-e', sql],
                      { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
}

// The test MariaDB (mysqlServer) and Redis (its address); without both the test file is skipped:
// the reason is printed and the process exits with status 77.
function testServices() {
  const mysql = mysqlServer();
  const redis = process.env.KOVO_TEST_REDIS;
  if (!mysql || !redis) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  return { mysql, redis };
}

// Starts the configuration center on `confDir` and a kovoserver on a free port that reads
// `namespaces` from it as application `appid`, run in a fresh directory named from `runPrefix`,
// with the further command-line arguments `args`.
async function startConfigured({ serverBin, centerBin, confDir, appid, runPrefix,
                                 namespaces = 'apps.yaml,props.yaml,server.yaml', port: given,
                                 args = [] }) {
  const center = new Proc('cfgcenter', centerBin, ['-dir', confDir, '-port', '0', '-hold', '1000']);
  const centerAt = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
  const env = {
    ...process.env, TZ: 'Asia/Shanghai', cfgcenter_appid: appid, cfgcenter_ip: centerAt,
    cfgcenter_namespaces: namespaces, cfgcenter_tagname: 'yaml',
  };
  const port = given ?? await freePort();
  const server = new Proc('kovoserver', serverBin, ['-port', String(port), ...args],
                          { cwd: tempDir(runPrefix), env });
  return { center, server, port };
}

// Calls through the client `client()` gives, with checks of their outcome.
function callChecks(client) {
  const call = (m, args) => outcome(client().invoke(m, args));
  const what = (m, args) => `${m}(${JSON.stringify(args)})`;
  return {
    call,
    ok: async (m, args, want) => {
      assert.deepEqual(await call(m, args), { ok: true, value: want }, what(m, args));
    },
    err: async (m, args, want) => {
      assert.deepEqual(await call(m, args), { ok: false, error: want }, what(m, args));
    },
    value: async (m, args) => {
      const r = await call(m, args);
      assert.ok(r.ok, `${what(m, args)}: ${r.error}`);
      return r.value;
    },
  };
}

// The log records a fake_sls --dump file holds so far: its whole lines (the fake may be half-way
// through writing the last one).
function dumpedRecords(file) {
  if (!fs.existsSync(file)) return [];
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  lines.pop();  // after the last newline: empty, or a record not yet written whole
  return lines.filter(Boolean).map((l) => JSON.parse(l));
}

// Polls `find` every 20 ms until it gives a value (not undefined), for at most `timeout` ms.
async function poll(what, find, timeout = kWait) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await find();
    if (v !== undefined) return v;
    if (Date.now() > end) throw new Error(`no ${what} within ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Resolves once 127.0.0.1:`port` takes a connection: the service logs its "TCP服务启动" line
// just before its listener opens.
function waitListening(port, timeout = kWait) {
  return poll(`a listener on port ${port}`,
              () => RawConn.open(port).then((c) => { c.close(); return true; }, () => undefined),
              timeout);
}

// Whether a log message is the slow-call warning, which a loaded machine may add to any call.
function isSlowCallWarning(msg) {
  return /^接口 \S+ 超过 \d+ms\(>\d+ms\)/.test(msg);
}

// Runs the named cases in order and prints one line each and the closing count; answers the
// number that failed. A case that throws fails; the rest still run.
async function runCases(cases) {
  let failed = 0;
  for (const [name, fn] of cases) {
    try {
      await fn();
      console.log('ok     ' + name);
    } catch (e) {
      failed++;
      console.log('FAILED ' + name + ': ' + (e && e.stack || e));
    }
  }
  console.log(`${cases.length - failed} passed, ${failed} failed`);
  return failed;
}

// Drops the test database `mysqlDb` (when given) and removes the directory `work`.
function removeRunData({ mysql, mysqlDb, work }) {
  if (mysqlDb) {
    try {
      mysqlRun(mysql, `DROP DATABASE IF EXISTS ${mysqlDb}`);
    } catch {
      // the database server may be gone already
    }
  }
  fs.rmSync(work, { recursive: true, force: true });
}

// Every started process has ended; otherwise one failure more, and they are killed. Answers the
// failures to add.
function checkNoneLeft() {
  let failed = 0;
  try {
    assertNoneLeft();
  } catch (e) {
    console.log('FAILED ' + e.message);
    failed++;
  }
  killAll();
  return failed;
}

// The end of a run: every started process has ended (else one failure more, and they are
// killed), the test database is dropped and the work directory removed. Answers the failures
// to add.
function finishRun({ mysql, mysqlDb, work }) {
  const failed = checkNoneLeft();
  removeRunData({ mysql, mysqlDb, work });
  return failed;
}

const kNoSanitizerReport = 'no sanitizer report in any server output';

// The closing of a whole-process test file, after its cases are listed:
// - `servers` (optional): a function giving the processes whose standard error must hold no
//   sanitizer report; the case "no sanitizer report in any server output" is added last.
// - the cases run in order (runCases);
// - then, whatever happened: `stop` (optional, may be async) ends what the file started and may
//   answer further failures; every started process has ended (else one failure more, and they
//   are killed); `cleanup` (optional, may be async) removes what the run left behind.
// Exits the process with status 1 when anything failed, else 0.
async function finishCases(cases, { servers, stop, cleanup } = {}) {
  if (servers) {
    cases.push([kNoSanitizerReport, async () => {
      for (const p of servers()) {
        assert.ok(!p.stderr.some((l) => /AddressSanitizer|runtime error:/.test(l)), p.tail(60));
      }
    }]);
  }
  let failed = 1;
  try {
    failed = await runCases(cases);
  } finally {
    if (stop) failed += (await stop()) || 0;
    failed += checkNoneLeft();
    if (cleanup) await cleanup();
  }
  process.exit(failed ? 1 : 0);
}

// Runs a test file's `main`; a throw outside the cases ends every started process and exits 1.
function runMain(main) {
  main().catch((e) => {
    console.error(e);
    killAll();
    process.exit(1);
  });
}

module.exports = {
  freePortPair, closedPort, alive, testServices,
  kWait, Proc, assertNoneLeft, killAll, freePort, tempDir, md5, signedPrefix, client, outcome,
  callBody, RawConn, replyText, vendraFrame, vendraExchange, mysqlServer, mysqlRun, mysqlFile, mysqlQuery, startConfigured, callChecks, dumpedRecords, poll, runCases, finishRun,
  finishCases, runMain, removeRunData, waitListening, isSlowCallWarning,
};
