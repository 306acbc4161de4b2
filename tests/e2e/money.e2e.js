// Money changes of an online user while the service cannot tell whether the user is online: a
// gateway link cut while 16 connections change the user's money, and the calls a restarted
// service gets before its first gateway relation. The live value at the fake hall server moves by
// exactly the "ok" answers, and no offline-pay row is written for the online user. Then a restart
// of the operation-lock Redis (a redis-server of this test's own): the next change answers "ok".
//
//   node money.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kApp = 'm1';
const kKey = 'm1-app-key';
const kUser = 90001;
const kReadUser = 90002;  // online too, read while kUser is changed
const kMoney = 14;  // the live record's money at the fake hall server
const kConnections = 16;

async function main() {
  const { mysql, redis } = h.testServices();
  const work = h.tempDir('kovo-e2e-money-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_money_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'users.sql'));
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's']);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const { platform, platformPort, control } = await startFakePlatform(platformBin);
  // The operation-lock Redis, to restart on its port.
  const redisPort = await h.freePort();
  let lockRedis = null;
  const startRedis = async () => {
    lockRedis = new h.Proc('redis-server', 'redis-server', [
      '--port', String(redisPort), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
      '--dir', work, '--loglevel', 'warning']);
    await h.poll('the lock Redis', () => new Promise((resolve) => {
      const sock = net.connect(redisPort, '127.0.0.1');
      let got = '';
      sock.on('data', (d) => {
        got += d;
        if (got.includes('\r\n')) {
          sock.destroy();
          resolve(got.startsWith('+PONG') ? true : undefined);
        }
      });
      sock.on('error', () => resolve(undefined));
      sock.on('connect', () => sock.write('PING\r\n'));
    }), 30000);
  };
  const stopRedis = async () => {
    if (!lockRedis) return;
    lockRedis.signal('SIGKILL');
    await lockRedis.waitExit();
    lockRedis = null;
  };
  await startRedis();

  const db = `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 32}`;
  fs.writeFileSync(path.join(confDir, 'apps.yaml'), `
${kApp}:
  name: M1
  key: ${kKey}
  actions: [all]
  allow_data: [0]
`);
  fs.writeFileSync(path.join(confDir, 'props.yaml'), '14: money\n15: money\n');
  fs.writeFileSync(path.join(confDir, 'server.yaml'), `
debug: false
port: "1"
save_call_log: false
enable_user_cache: false
main_db: ${db}
redis: {addr: "127.0.0.1:${redisPort}", database: 0}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-money, password: e2e-pass, version: 1, req_timeout: 2}
`);
  await control.addUser({ id: kUser, nick: 'money', props: { [kMoney]: 1000 } });
  // The stored value is far from the live one: a read that falls back to the table shows.
  const kStored = 900000000;
  await control.addUser({ id: kReadUser, nick: 'reader', props: { [kMoney]: 500 } });
  h.mysqlRun(mysql,
             `UPDATE ${mysqlDb}.tusertable SET BankMoney=${kStored} WHERE ID IN (${kUser}, ${kReadUser})`);
  const live = async () => Number((await control.user(kUser)).props[kMoney]);
  const offlineRows = () => Number(h.mysqlQuery(
    mysql, mysqlDb, `SELECT COUNT(*) FROM web_tlogofflinepay WHERE userid=${kUser}`));

  // 16 connections each adding 1 to the user's money until `done()`, and one reading another
  // online user's with GetProp; the answers' texts, and the reads that answered the stored value
  // (or failed), which there must be none of. Nothing throws before `done()`.
  const changeMoney = async (port, done) => {
    const answers = [];
    const badReads = [];
    answers.badReads = badReads;
    const reader = async () => {
      const c = h.client(port, h.signedPrefix(kApp, kKey));
      while (!done()) {
        const r = await h.outcome(c.invoke('GetProp', [kReadUser, [kMoney]],
                                            { useHarmonyMap: true }));
        if (!r.ok) {
          badReads.push(`error: ${r.error}`);
          continue;
        }
        if (r.value === null || r.value === undefined) continue;
        const v = Number(r.value instanceof Map ? r.value.get(kMoney) : r.value[kMoney]);
        if (!(v < kStored)) badReads.push(v);
      }
    };
    const worker = async () => {
      const c = h.client(port, h.signedPrefix(kApp, kKey));
      while (!done()) {
        const r = await h.outcome(c.invoke('OpDataX', ['add', kUser, { [kMoney]: 1 }, 0, []],
                                            { useHarmonyMap: true }));
        answers.push(r.ok ? String(r.value[0]) : `error: ${r.error}`);
      }
    };
    await Promise.all([reader(), ...Array.from({ length: kConnections }, worker)]);
    return answers;
  };
  const count = (answers, text) => answers.filter((a) => a === text).length;
  // The answers of changeMoney while `during()` runs; the changes end however it ends.
  const withChanges = async (port, during) => {
    let stop = false;
    const calls = changeMoney(port, () => stop);
    try {
      await during();
    } finally {
      stop = true;
    }
    return calls;
  };

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let run = null;
  // The gateway registrations the fake platform has printed so far, and a wait for more.
  const registrations = () =>
    platform.stdout.filter((l) => /^gateway registration \d+$/.test(l)).length;
  const registered = (n) =>
    platform.waitForStdout(new RegExp(`^gateway registration ${n}$`), 30000);
  const start = async () => {
    run = await h.startConfigured({
      serverBin, centerBin, confDir, appid: 'kovo-e2e-money', runPrefix: 'kovo-e2e-money-run-',
    });
    try {
      await run.server.waitForLog('info', new RegExp(`^TCP服务启动: ${run.port}$`), 30000);
    } catch (e) {
      throw new Error(`${e.message}\n${run.server.tail(60)}`);
    }
    return run;
  };
  const stopRun = async () => {
    let failed = 0;
    if (run) {
      run.server.signal('SIGTERM');
      if ((await run.server.waitExit()) !== 0) failed++;
      run.center.signal('SIGTERM');
      await run.center.waitExit();
      run = null;
    }
    return failed;
  };

  test('a gateway link cut while 16 connections change one online user', async () => {
    const first = registrations() + 1;
    const { server, port } = await start();
    await h.waitListening(port, 30000);
    await registered(first);
    const c = h.client(port, h.signedPrefix(kApp, kKey));
    await h.poll('the gateway relation', async () => {
      const [msg] = await c.invoke('OpDataX', ['add', kUser, { [kMoney]: 0 }, 0, []],
                                   { useHarmonyMap: true });
      return msg === 'ok' ? true : undefined;
    }, 30000);
    const before = await live();
    const answers = await withChanges(port, async () => {
      // Some changes go through first; then each login-data request closes the gateway link
      // until the service has dialled it again twice.
      await control.waitJournal({ request: '/user/opdata', UserID: String(kUser) }, 20, 30000);
      const cuts = registrations();
      await control.script({ request: '/user/getinfo', fault: 'close' });
      try {
        await registered(cuts + 2);
      } finally {
        await control.clearScripts();
      }
      // And changes go through again afterwards.
      await control.clearJournal();
      await control.waitJournal({ request: '/user/opdata', UserID: String(kUser) }, 20, 30000);
    });
    assert.deepEqual(answers.badReads, [], 'GetProp answered the stored value');
    const ok = count(answers, 'ok');
    assert.ok(ok > 0, JSON.stringify(answers));
    // The cut showed: some calls failed for another reason than waiting for the lock.
    const others = answers.filter((a) => a !== 'ok' && a !== 'failed to add oplock' &&
                                         a !== 'user not exist');
    assert.ok(others.length > 0, JSON.stringify(answers));
    assert.equal(await live() - before, ok, JSON.stringify(answers));
    assert.equal(offlineRows(), 0);
    // The failed login-data requests were logged as such.
    assert.ok(server.logs().some((r) => String(r.msg).startsWith('[IsLogined] ')));
  });

  test('calls before the first gateway relation of a restarted service', async () => {
    assert.equal(await stopRun(), 0);
    const before = await live();
    const next = registrations() + 1;
    const { port } = await start();
    await h.waitListening(port, 30000);
    // From the first moment the port takes calls until changes have gone through for a while.
    const answers = await withChanges(port, async () => {
      await registered(next);
      await control.clearJournal();
      await control.waitJournal({ request: '/user/opdata', UserID: String(kUser) }, 20, 30000);
    });
    assert.deepEqual(answers.badReads, [], 'GetProp answered the stored value');
    const ok = count(answers, 'ok');
    assert.ok(ok > 0, JSON.stringify(answers));
    assert.equal(await live() - before, ok, JSON.stringify(answers));
    assert.equal(offlineRows(), 0);
  });

  test('a restart of the operation-lock Redis: the next change answers "ok"', async () => {
    const { port } = run;
    // Changes from 16 connections at once leave many pooled connections to the lock Redis.
    await control.clearJournal();
    const answers = await withChanges(port, () =>
      control.waitJournal({ request: '/user/opdata', UserID: String(kUser) }, 20, 30000));
    assert.deepEqual(answers.badReads, [], 'GetProp answered the stored value');
    await stopRedis();
    await startRedis();
    const before = await live();
    const c = h.client(port, h.signedPrefix(kApp, kKey));
    const [msg] = await c.invoke('OpDataX', ['add', kUser, { [kMoney]: 1 }, 0, []],
                                 { useHarmonyMap: true });
    assert.equal(msg, 'ok');
    assert.equal(await live() - before, 1);
    assert.equal(offlineRows(), 0);
  });

  await h.finishCases(cases, {
    servers: () => (run ? [run.server] : []),
    stop: async () => {
      const failed = await stopRun();
      for (const p of [platform, sls]) {
        p.signal('SIGTERM');
        await p.waitExit();
      }
      await stopRedis();
      return failed;
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
