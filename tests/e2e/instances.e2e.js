// Two service processes on one MariaDB and one Redis, as a deployment of several instances runs:
// one new name registered at once through both, and one new name given at once to two guests by
// Activate, make one account each. The accounts table has no unique key on name and origin; the
// lock of the name in the shared Redis keeps the second one out. The accounts column compares
// names without their trailing blanks, so "N" and "N " are one name to it and to the lock: given at
// once through the two instances (by Register, Activate or AddAccount) they make one account.
//
//   node instances.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
// Uses the fixed names sensitive.* (the ctest resource lock kovo_fixed_names); every name it makes
// is its own.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);
const kApp = 'inst';
const kKey = 'inst-e2e-key';
const kPassword = '00112233445566778899AABBCCDDEEFF';
const kLockDb = 14;  // the operation-lock Redis of both instances; no other test uses it
const kUserFrom = 3;

async function main() {
  const mysql = h.mysqlServer();
  const redis = process.env.KOVO_TEST_REDIS;
  if (!mysql || !redis) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const tag = `${process.pid}${Date.now() % 100000}`;
  const work = h.tempDir('kovo-e2e-instances-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_instances_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  const count = (q) => Number(h.mysqlQuery(mysql, mysqlDb, q));
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's']);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const { platform, platformPort } = await startFakePlatform(platformBin);

  fs.writeFileSync(path.join(confDir, 'apps.yaml'),
                   `${kApp}:\n  name: Inst\n  key: ${kKey}\n  actions: [Register, RegisterGuest, Activate, AddAccount]\n`);
  fs.writeFileSync(path.join(confDir, 'props.yaml'), '14: money\n');
  fs.writeFileSync(path.join(confDir, 'server.yaml'), `
debug: false
port: "1"
main_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 4, max_conn: 32}
redis: {addr: "${redis}", database: ${kLockDb}}
enable_user_cache: false
default_userfrom: ${kUserFrom}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-instances, password: e2e-pass, version: 1, req_timeout: 5}
`);
  const runs = [];
  for (let i = 0; i < 2; i++) {
    const run = await h.startConfigured({
      serverBin, centerBin, confDir, appid: 'kovo-e2e-instances', runPrefix: 'kovo-e2e-instances-run-',
    });
    await run.server.waitForLog('info', new RegExp(`^TCP服务启动: ${run.port}$`), 30000);
    runs.push(run);
  }
  // Connections of their own per call, so that calls of one instance run side by side.
  const call = (i, m, args) =>
    h.outcome(h.client(runs[i].port, h.signedPrefix(kApp, kKey)).invoke(m, args));
  const made = [];  // user ids of this run, removed from the shared accounts at the end

  const cases = [];
  const test = (n, fn) => cases.push([n, fn]);

  test('50 names registered at once through two instances: one account each', async () => {
    const names = Array.from({ length: 50 }, (_, i) => `inst_${tag}_${i}`);
    const answers = await Promise.all(names.flatMap((name) => [0, 1].map((i) =>
      call(i, 'Register', [{ username: name, nickname: 'n', password: kPassword }]))));
    for (const a of answers) {
      assert.ok(a.ok, a.error);
      if (a.value[1] === 'ok') made.push(a.value[0]);
    }
    for (const [k, name] of names.entries()) {
      const pair = [answers[2 * k].value[1], answers[2 * k + 1].value[1]].sort();
      assert.deepEqual(pair, ['ok', 'user was exist'], name);
      assert.equal(count(`SELECT COUNT(*) FROM sensitive.accounts WHERE username='${name}'`), 1, name);
    }
  });

  test('20 names each given to two guests by Activate at once: one account each', async () => {
    for (let round = 0; round < 20; round++) {
      const name = `act_${tag}_${round}`;
      const g1 = await guest(0);
      const g2 = await guest(1);
      // Even rounds: two connections of one instance; odd rounds: one of each instance.
      const second = round % 2;
      const answers = await Promise.all([
        call(0, 'Activate', [g1, { username: name, password: kPassword }]),
        call(second, 'Activate', [g2, { username: name, password: kPassword }]),
      ]);
      const texts = answers.map((a) => (a.ok ? a.value : `error: ${a.error}`)).sort();
      assert.deepEqual(texts, ['ok', 'username was exist'], `${name}: ${JSON.stringify(answers)}`);
      assert.equal(count(`SELECT COUNT(*) FROM sensitive.accounts WHERE username='${name}'`), 1, name);
    }
  });

  const guest = async (i) => {
    const r = await call(i, 'RegisterGuest', [{ nickname: 'g' }]);
    assert.ok(r.ok && r.value[1] === 'ok', JSON.stringify(r));
    const id = count(`SELECT userid FROM sensitive.accounts WHERE username='${r.value[0]}'`);
    made.push(id);
    return id;
  };
  // The accounts of `name` in any spelling the column takes for it.
  const accountsOf = (name) => count(`SELECT COUNT(*) FROM sensitive.accounts WHERE username='${name}'`);
  // Each round gives `name` through instance 0 and `name ` through instance 1 at once; `outcomes`
  // holds the two answers as texts, sorted.
  const paddedRaces = async (kind, start, outcomes) => {
    for (let round = 0; round < 20; round++) {
      const name = `${kind}_${tag}_${round}`;
      const answers = await Promise.all([start(0, name, round), start(1, `${name} `, round)]);
      const texts = answers.map((a) => {
        if (!a.ok) return `error: ${a.error}`;
        return Array.isArray(a.value) ? a.value[1] : String(a.value);
      }).sort();
      assert.deepEqual(texts, outcomes, `${JSON.stringify(name)}: ${JSON.stringify(answers)}`);
      assert.equal(accountsOf(name), 1, name);
    }
  };

  test('20 names registered at once as "N" and "N " through two instances: one account each', async () => {
    await paddedRaces('pad', async (i, name) => {
      const a = await call(i, 'Register', [{ username: name, nickname: 'n', password: kPassword }]);
      if (a.ok && a.value[1] === 'ok') made.push(a.value[0]);
      return a;
    }, ['ok', 'user was exist']);
  });

  test('20 names given by Activate as "N" and "N " at once: one account each', async () => {
    const guests = [];
    for (let round = 0; round < 20; round++) guests.push([await guest(0), await guest(1)]);
    await paddedRaces('pact', (i, name, round) =>
      call(i, 'Activate', [guests[round][i], { username: name, password: kPassword }]),
    ['ok', 'username was exist']);
  });

  test('20 names added by AddAccount as "N" and "N " at once: one account each', async () => {
    const users = [];
    for (let round = 0; round < 20; round++) users.push([await guest(0), await guest(1)]);
    await paddedRaces('padd', (i, name, round) =>
      call(i, 'AddAccount', [users[round][i], name, '', kUserFrom, 0, 0, '']),
    ['error: account has been exist', 'null']);
  });

  await h.finishCases(cases, {
    servers: () => runs.map((r) => r.server),
    stop: async () => {
      let failed = 0;
      for (const r of runs) r.server.signal('SIGTERM');
      for (const r of runs) if ((await r.server.waitExit()) !== 0) failed++;
      for (const p of [...runs.map((r) => r.center), platform, sls]) {
        p.signal('SIGTERM');
        await p.waitExit();
      }
      return failed;
    },
    cleanup: () => {
      try {
        if (made.length) h.mysqlRun(mysql, `DELETE FROM sensitive.accounts WHERE userid IN (${made.join(',')})`);
      } catch {
        // the database server may be gone already
      }
      h.removeRunData({ mysql, mysqlDb, work });
    },
  });
}

h.runMain(main);
