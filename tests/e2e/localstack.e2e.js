// The local stack as a new user runs it: scripts/run-local (without building, on the binaries of
// this build), the example call through tools/call, the seeded users, the fake platform's control
// port and the Kafka record of the state directory, a second run refused while one is up, and
// SIGTERM ending every process the stack started.
//
//   node localstack.e2e.js BUILD_DIR
'use strict';
const assert = require('node:assert/strict');
const { execFile, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { PlatformControl } = require('./fakeplatform_control');
const { KafkaRecord } = require('./kafka_record');

const root = path.resolve(__dirname, '..', '..');
const [buildDir] = process.argv.slice(2);

function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: h.kWait }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : -1) : 0, stdout, stderr });
    });
  });
}

// The processes that belong to the stack of `state`: the ones whose command line names the state
// directory or whose working directory lies in it, and the database servers' recorded ids.
function stackPids(state) {
  const pids = new Set();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      const cmd = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      let cwd = '';
      try {
        cwd = fs.readlinkSync(`/proc/${entry}/cwd`);
      } catch {
        // not ours to read
      }
      if (cmd.includes(state) || cwd.startsWith(state)) pids.add(Number(entry));
    } catch {
      // the process ended meanwhile
    }
  }
  for (const f of ['mysql.proc', 'redis.proc']) {
    const file = path.join(state, 'services', f);
    if (fs.existsSync(file)) pids.add(Number(fs.readFileSync(file, 'utf8').trim()));
  }
  return [...pids];
}

async function main() {
  const runtime = h.tempDir('kovo-e2e-runtime-');
  // run-local puts the management port next to the RPC port.
  const port = await h.freePortPair();
  const env = {
    ...process.env,
    KOVO_BUILD_DIR: buildDir,
    KOVO_LOCAL_PORT: String(port),
    KOVO_LOCAL_RUNTIME: runtime,
  };
  delete env.KOVO_TEST_SERVICES_DIR;
  const stack = new h.Proc('run-local', path.join(root, 'scripts/run-local'), ['--no-build'],
                           { env, cwd: root });
  let state = null;
  let control = null;
  let pids = [];
  const kafkaAddr = () => {
    for (const l of stack.stderr) {
      const m = /^ {2}Kafka \(mock broker\) {3}(\S+) /.exec(l);
      if (m) return m[1];
    }
    return '';
  };
  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('run-local prints its state directory and brings the service up', async () => {
    const m = await stack.waitFor('the state directory line', () => {
      for (const l of stack.stderr) {
        const x = /^run-local: state directory: (\S+)$/.exec(l);
        if (x) return x;
      }
      return undefined;
    });
    state = m[1];
    await stack.waitFor('the service to listen', () =>
      stack.stderr.find((l) => l.includes(`"msg":"TCP服务启动: ${port}"`)), 180000);
    // The line comes just before the listener opens.
    await h.poll('the listener', () => h.RawConn.open(port).then((c) => { c.close(); return true; },
                                                                  () => undefined));
    assert.ok(stack.stderr.some((l) => l === '  tools/call Test abc'), stack.tail());
    // The service registered with the fake platform center and reached its gateway.
    assert.ok(stack.stderr.some((l) => /"msg":"connecting center server 127\.0\.0\.1:\d+ \.\.\. successed\. current server id: 9001"/.test(l)), stack.tail());
    await stack.waitFor('the gateway link', () =>
      stack.stderr.find((l) => /"msg":"connecting gateway \(id: 1\) .* succeed"/.test(l)));
    assert.ok(stack.stderr.some((l) => /^ {2}demo application {6}demo, key [0-9a-f]{24}$/.test(l)),
              stack.tail());
  });

  test('the example call answers', async () => {
    const r = await run(path.join(root, 'tools/call'), ['Test', 'abc'], env);
    assert.deepEqual(r, { code: 0, stdout: 'ok - abc\n', stderr: '' });
    const two = await run(path.join(root, 'tools/call'), ['AesEncryptStr', 'hi', 'k'], env);
    assert.equal(two.code, 0, two.stderr);
    assert.equal(JSON.parse(two.stdout)[1], 'ok');
    const bad = await run(path.join(root, 'tools/call'), ['NoSuch'], env);
    assert.deepEqual(bad, { code: 1, stdout: '', stderr: 'error: (demo) 接口不存在 [NoSuch]\n' });
  });

  test('the IP database the stack serves answers its record of 1.2.3.4', async () => {
    const r = await run(path.join(root, 'tools/call'), ['IPInfoJSON', '1.2.3.4'], env);
    assert.equal(r.code, 0, r.stderr);
    const got = JSON.parse(r.stdout);
    assert.deepEqual([got.code, got.msg, got.info.country_name, got.info.city_name],
                     [0, 'ok', '中国', '杭州'], r.stdout);
  });

  // A query on the stack's own database server.
  const sql = (query) => execFileSync('mariadb', [
    `--defaults-file=${path.join(state, 'services', 'my.cnf')}`, '-uroot', '-N', '-B', 'kovo',
    '-e', query], { encoding: 'utf8', timeout: h.kWait }).trim();

  test('the seeded users are in the database and the online ones at the platform', async () => {
    assert.equal(sql('SELECT GROUP_CONCAT(ID, ":", NickName, ":", Money ORDER BY ID) FROM tusertable'),
                 '10001:alice:1000,10002:bob:2500,10003:carol:0,10004:dave:5000');
    for (const table of ['tusertableex', 'tuserproptable', 'sensitive.accounts']) {
      const column = table === 'sensitive.accounts' ? 'userid' : 'UserID';
      assert.equal(sql(`SELECT GROUP_CONCAT(${column} ORDER BY ${column}) FROM ${table}`),
                   '10001,10002,10003,10004', table);
    }
    assert.equal(sql('SELECT CONCAT(userid, ":", dataid, ":", `value`) FROM web_tlogofflinepay'),
                 '10004:15:250');
    const id = await run(path.join(root, 'tools/call'), ['GetUserIDByUsername', 'dave10004', '0'], env);
    assert.deepEqual(id, { code: 0, stdout: '10004\n', stderr: '' });

    const line = stack.stderr.find((l) => /^ {2}platform control {6}http:\/\/127\.0\.0\.1:\d+ /.test(l));
    assert.ok(line, stack.tail());
    control = new PlatformControl(Number(/127\.0\.0\.1:(\d+)/.exec(line)[1]));
    const online = await control.users();
    assert.deepEqual(online.map((u) => [u.id, u.nick]), [[10001, 'alice'], [10002, 'bob'], [10003, 'carol']]);
    const out = fs.readFileSync(path.join(state, 'fakeplatform.out'), 'utf8');
    for (const u of online) assert.ok(out.includes(`online user ${u.id} (${u.nick}) session ${u.session}`));
  });

  test('a password change of an online user reaches the platform and Kafka', async () => {
    assert.ok(stack.stderr.some((l) => l === `  Kafka (mock broker)   ${kafkaAddr()} (messages recorded in ${state}/kafka.jsonl)`),
              stack.tail());
    const record = new KafkaRecord(path.join(state, 'kafka.jsonl'));
    const hex = h.md5('local-new-10001');
    const r = await run(path.join(root, 'tools/call'), ['Password', '10001', hex], env);
    assert.deepEqual(r, { code: 0, stdout: 'ok\n', stderr: '' });
    const [told] = await control.waitJournal({ request: '/user/changetype', UserID: 10001 }, 1);
    assert.equal(told.fields.UserName, 'alice10001');
    assert.equal(told.fields.Pwd, hex);
    const [event] = await record.waitFor({ topic: 'dorvik', value: { event: 'Password', userid: 10001 } });
    assert.equal(event.json.username, 'alice10001');
    assert.equal(event.json.password, '');
    assert.equal(sql('SELECT HEX(password) FROM sensitive.accounts WHERE userid=10001'), hex.toUpperCase());
  });

  // A profile change of an online user reaches the fake hall server, and UserInfo, which takes
  // the nick and the city of an online user from the hall server, shows it; a real-name check
  // goes to the fake ID-card API once and then comes from the table.
  test('SetUserInfo of an online user shows in UserInfo; RealAuth asks the API once', async () => {
    await control.clearJournal();
    const set = await run(path.join(root, 'tools/call'),
                          ['SetUserInfo', '10001', '{"nickname":"alice2","city":110000}'], env);
    assert.deepEqual(set, { code: 0, stdout: 'ok\n', stderr: '' });
    const [city] = await control.waitJournal({ request: '/user/setcity', UserID: 10001 }, 1);
    const [face] = await control.waitJournal({ request: '/user/face', UserID: 10001 }, 1);
    assert.ok(city.seq < face.seq);
    assert.equal(face.fields.nick, 'alice2');
    const info = await run(path.join(root, 'tools/call'), ['UserInfo', '10001'], env);
    assert.equal(info.code, 0, info.stderr);
    const u = JSON.parse(info.stdout);
    assert.deepEqual([u.nick, u.city], ['alice2', 110000]);
    assert.equal(sql('SELECT NickName FROM tusertable WHERE ID=10001'), 'alice2');
    // The later cases read alice under her seeded name.
    const back = await run(path.join(root, 'tools/call'), ['SetUserInfo', '10001', '{"nickname":"alice"}'], env);
    assert.deepEqual(back, { code: 0, stdout: 'ok\n', stderr: '' });

    const body = '11010519491231002';
    const w = [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2];
    const number = body + '10X98765432'[[...body].reduce((sum, d, i) => sum + Number(d) * w[i], 0) % 11];
    const realAuth = async () => {
      const r = await run(path.join(root, 'tools/call'), ['RealAuth', number, '张三'], env);
      assert.equal(r.code, 0, r.stderr);
      return JSON.parse(r.stdout);
    };
    const first = await realAuth();
    assert.deepEqual([first.status, first.verify, first.viadb, first.region], [0, true, undefined, '110105']);
    const second = await realAuth();
    assert.deepEqual(second, { ...first, viadb: true });
    const line = stack.stderr.find((l) => /^ {2}ID-card API {11}http:\/\/127\.0\.0\.1:\d+ /.test(l));
    assert.ok(line, stack.tail());
    const api = /(http:\/\/127\.0\.0\.1:\d+)/.exec(line)[1];
    const asked = await new Promise((resolve, reject) => {
      require('node:http').get(`${api}/requests`, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve(JSON.parse(text)));
      }).on('error', reject);
    });
    assert.deepEqual(asked.map((r) => [r.idCard, r.name]), [[number, '张三']]);
  });

  // The seed rooms, servers and games of the named procedures.
  test('named procedures list and write the seed rooms and games', async () => {
    const call = async (...args) => {
      const r = await run(path.join(root, 'tools/call'), ['Procedure', ...args], env);
      assert.equal(r.code, 0, r.stderr);
      return JSON.parse(r.stdout);
    };
    const games = await call('p_web_GetGameData');
    assert.deepEqual(games.map((g) => g.ShortName), ['tx', 'obp', 'mj', 'ddz', 'erdz']);
    // A room saved with its platform mask left out has the mask 0, which platform 0 counts.
    const total = async () => Number((await call('p_web_GetRoomTotal', '', '', '0'))[0].total);
    const before = await total();
    const saved = await call('p_go_SaveRoom', '0', '1', '1', 'local room');
    assert.equal(saved.length, 1);
    assert.equal(saved[0].status, '0');
    assert.match(saved[0].msg, /^\d+$/);
    assert.equal(await total(), before + 1);
  });

  // The management port as the printed curl line reaches it, with the printed token.
  test('the printed management line and curl example answer with the token', async () => {
    const line = stack.stderr.find((l) => /^ {2}curl -H "X-Manager-Token: [0-9a-f]{24}" http:\/\/127\.0\.0\.1:\d+\/info$/.test(l));
    assert.ok(line, stack.tail());
    const [, token, at] = /"X-Manager-Token: (\S+)" http:\/\/(127\.0\.0\.1:\d+)\/info$/.exec(line);
    assert.equal(at, `127.0.0.1:${port + 1}`);
    assert.ok(stack.stderr.includes(`  management            http://${at} (header X-Manager-Token: ${token})`),
              stack.tail());
    const curl = (target, headers = ['-H', `X-Manager-Token: ${token}`]) =>
      execFileSync('curl', ['-sS', ...headers, `http://${at}${target}`],
                   { encoding: 'utf8', timeout: h.kWait });
    // The reports count the calls made so far: the example call and the procedures above.
    const info = curl('/info');
    assert.match(info, /\nTest : [1-9]\d* \(avg: \d+ ms, total: \d+ ms\)\n/, info);
    assert.match(info, /\np_web_GetGameData : [1-9]\d* \(avg: /, info);
    assert.equal(curl('/info', []), 'forbidden');
    const gateways = curl('/gateways');
    assert.match(gateways, /^No\. +GatewayID +IsConnected +Address\n1 +1 +true +127\.0\.0\.1:\d+\n/, gateways);
    assert.match(gateways, /\n1 +5001 +1 +\[5\]Hall\n/, gateways);
    const user = curl('/user?id=10001');
    assert.ok(user.startsWith('===== Via UserID =====\n{'), user);
    const record = JSON.parse(user.slice(23, user.indexOf('\n\nLoginData:\n')));
    assert.deepEqual([record.id, record.nick, record.money], [10001, 'alice', 1000]);
    const login = user.slice(user.indexOf('\n\nLoginData:\n') + 13, -3);
    assert.equal(typeof JSON.parse(login), 'object', user);
    assert.ok(user.endsWith('}\n\n\n'), user);
    assert.deepEqual(JSON.parse(curl('/prop?id=10001&dataid=14')), { 14: 1000 });
    // Configured true: the first flip turns it off, the second back on.
    assert.equal(curl('/debugtoggle'), 'Current: false\n');
    assert.equal(curl('/debugtoggle'), 'Current: true\n');
  });

  // The user-record procedures on the seeded users: alice's row, then dave closed and let in again.
  test('the user-record procedures find, close and lift a seeded user', async () => {
    const call = async (...args) => {
      const r = await run(path.join(root, 'tools/call'), args, env);
      assert.equal(r.code, 0, r.stderr);
      return JSON.parse(r.stdout);
    };
    const alice = await call('Procedure', 'p_web_GetUserInfo', '10001', 'userid');
    assert.equal(alice.length, 1, JSON.stringify(alice));
    assert.deepEqual([alice[0].ID, alice[0].NickName], ['10001', 'alice']);
    const record = new KafkaRecord(path.join(state, 'kafka.jsonl'));
    assert.deepEqual(await call('Procedure', 'p_web_Closure', '10004', 'local test', '', '-1'),
                     [{ status: '0', msg: '' }]);
    const closed = await call('UserInfo', '10004');
    assert.deepEqual([closed.id, closed.userstate, closed.closure_cause, closed.closure_expire],
                     [10004, -1, 'local test', ''], JSON.stringify(closed));
    assert.match(closed.closure_time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    const [event] = await record.waitFor({ topic: 'dorvik', value: { event: 'p_web_Closure', userid: 10004 } });
    assert.deepEqual([event.json.state, event.json.cause], [-1, 'local test']);
    assert.deepEqual(await call('Procedure', 'p_web_Unban', '10004'), [{ status: '0', msg: '' }]);
    assert.equal((await call('UserInfo', '10004')).userstate, 0);
    assert.equal(sql('SELECT CONCAT(UserState, ":", (SELECT COUNT(*) FROM web_tclosurelog WHERE userid=10004)) FROM tusertable WHERE ID=10004'),
                 '0:0');
  });

  test('a second run says one is up and exits', async () => {
    const r = await run(path.join(root, 'scripts/run-local'), ['--no-build'], env);
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, /already running/);
  });

  test('SIGTERM stops the service first, then every process of the stack', async () => {
    pids = stackPids(state);
    assert.ok(pids.length >= 6, `stack processes: ${pids}`);  // MariaDB, Redis, 3 fakes, server
    stack.signal('SIGTERM');
    assert.equal(await stack.waitExit(30000), 0, stack.tail());
    const ended = stack.stderr.findIndex((l) => l.includes('"msg":"服务已停止"'));
    const stopped = stack.stderr.findIndex((l) => l === 'run-local: stopped');
    assert.ok(ended >= 0 && stopped > ended, stack.tail());
    assert.deepEqual(pids.filter(h.alive), [], 'left behind');
    assert.ok(!fs.existsSync(state), 'state directory left behind');
    assert.ok(!fs.existsSync(path.join(runtime, 'call.env')));
  });

  await h.finishCases(cases, {
    stop: async () => {
      stack.signal('SIGTERM');
      await stack.waitExit(30000).catch(() => {});
      let left = 0;
      for (const pid of (state ? stackPids(state) : []).concat(pids)) {
        if (h.alive(pid)) {
          console.log(`FAILED process ${pid} still running: killing it`);
          left++;
          try {
            process.kill(pid, 'SIGKILL');
          } catch {
            // gone
          }
        }
      }
      return left;
    },
    cleanup: () => h.removeRunData({ work: runtime }),
  });
}

h.runMain(main);
