// The eight user-store methods of registration lookup, relations and phone risk, called on the
// real kovoserver with the public hprose client.
//   node risk.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKE_SAF
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin, safBin] = process.argv.slice(2);
const kApp = 'demo';
const kKey = 'demo-app-key-1';
const kMethods = ['IsRegistered', 'AddUserRelation', 'SAFPhone', 'RemoveSAFPhone', 'RiskLevelPhone',
                  'ProcessRiskPhoneUser', 'QueryDangerPhone', 'ProcessDangerPhone'];

async function main() {
  const mysql = h.mysqlServer();
  if (!mysql || !process.env.KOVO_TEST_REDIS) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-e2e-risk-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_risk_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  execFileSync('mariadb', ['-h', mysql.host, '-P', mysql.port, '-u', mysql.user, `-p${mysql.pass}`,
                           '--protocol=TCP', mysqlDb],
               { input: fs.readFileSync(path.join(__dirname, '..', 'sql', 'schema.sql')) });
  const sql = (q) => h.mysqlRun(mysql, `USE ${mysqlDb}; ${q}`);
  sql("INSERT INTO tRiskPhone (phone, score) VALUES ('13900000080', 85.5)");
  sql("INSERT INTO tDangerPhone (userid, phone, score) VALUES (77, '13900000077', 60)");

  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'i', '--key-secret', 's', '--dump',
                                               path.join(work, 'sls.jsonl')]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  const saf = new h.Proc('fake_saf', safBin, ['--id', 'saf-id', '--secret', 'saf-secret',
                                               '--score', '13900000050=60']);
  const safPort = Number((await saf.waitForStdout(/^(\d+)$/))[1]);
  const write = (dir, withSaf) => {
    fs.writeFileSync(path.join(dir, 'apps.yaml'),
                     `${kApp}:\n  name: Demo\n  key: ${kKey}\n  actions: [${kMethods.join(', ')}]\n`);
    fs.writeFileSync(path.join(dir, 'props.yaml'), '14: money\n');
    fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: true
port: "1"
http_manager_port: ""
sensitive_key: "0123456789abcdef0123456789abcdef"
main_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 4}
redis: {addr: "${process.env.KOVO_TEST_REDIS}", database: 6}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: i, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e, password: e2e-pass, version: 1, req_timeout: 5}
auto_check_risk: true
risk_score_reject: 80
risk_score_danger: 50
${withSaf ? `saf: {region: cn-shanghai, id: saf-id, secret: saf-secret, endpoint: "http://127.0.0.1:${safPort}/"}` : ''}
`);
  };
  write(confDir, true);
  const center = new h.Proc('cfgcenter', centerBin, ['-dir', confDir, '-port', '0', '-hold', '1000']);
  const centerAt = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
  const noSafDir = path.join(work, 'config-nosaf');
  fs.mkdirSync(noSafDir);
  write(noSafDir, false);
  const center2 = new h.Proc('cfgcenter2', centerBin, ['-dir', noSafDir, '-port', '0', '-hold', '1000']);
  const center2At = (await center2.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
  const envFor = (at) => ({ ...process.env, TZ: 'Asia/Shanghai', cfgcenter_appid: 'kovo-e2e',
                            cfgcenter_ip: at, cfgcenter_namespaces: 'apps.yaml,props.yaml,server.yaml',
                            cfgcenter_tagname: 'yaml' });
  const start = async (at, name) => {
    const port = await h.freePort();
    const cwd = h.tempDir('kovo-e2e-risk-run-');
    const s = new h.Proc(name, serverBin, ['-port', String(port)], { cwd, env: envFor(at) });
    await s.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`));
    return { s, c: h.client(port, h.signedPrefix(kApp, kKey)) };
  };
  const { s: server, c } = await start(centerAt, 'kovoserver');
  const call = (m, args) => h.outcome(c.invoke(m, args));
  const cases = [];
  const test = (n, fn) => cases.push([n, fn]);
  test('IsRegistered answers 0 for an unknown name', async () => {
    assert.deepEqual(await call('IsRegistered', ['nobody', 3]), { ok: true, value: 0 });
  });
  test('AddUserRelation answers null, twice', async () => {
    assert.deepEqual(await call('AddUserRelation', [1, 2, 'x']), { ok: true, value: null });
    assert.deepEqual(await call('AddUserRelation', [1, 2]), { ok: true, value: null });
  });
  test('SAFPhone answers the stored score and asks the service for a new one', async () => {
    assert.deepEqual(await call('SAFPhone', ['13900000080']), { ok: true, value: 85.5 });
    assert.deepEqual(await call('SAFPhone', ['13900000050', true]), { ok: true, value: -1 });
    assert.deepEqual(await call('SAFPhone', ['13900000050']), { ok: true, value: 60 });
  });
  test('RiskLevelPhone answers a list of level and score', async () => {
    assert.deepEqual(await call('RiskLevelPhone', ['13900000080']), { ok: true, value: [2, 85.5] });
    assert.deepEqual(await call('RiskLevelPhone', ['13900000050']), { ok: true, value: [1, 60] });
  });
  test('RemoveSAFPhone answers true', async () => {
    assert.deepEqual(await call('RemoveSAFPhone', ['13900000050']), { ok: true, value: true });
  });
  test('ProcessRiskPhoneUser of a danger-level number answers null', async () => {
    assert.deepEqual(await call('ProcessRiskPhoneUser', [90001, '13900000050']), { ok: true, value: null });
  });
  test('QueryDangerPhone answers rows and total; a bad score is an error reply', async () => {
    const r = await call('QueryDangerPhone', [0.5, 0, '', '', 0, 10]);
    assert.ok(r.ok, r.error);
    assert.equal(r.value[1], 2);
    assert.deepEqual(r.value[0].map((x) => x.userid), ['77', '90001']);
    assert.deepEqual(await call('QueryDangerPhone', [0, 0, '', '', 0, 10]),
                     { ok: false, error: 'invalid minScore or maxScore' });
  });
  test('ProcessDangerPhone answers null', async () => {
    assert.deepEqual(await call('ProcessDangerPhone', [77, 2]), { ok: true, value: null });
  });
  test('without a client SAFPhone of a new number is an error reply', async () => {
    const { s: s2, c: c2 } = await start(center2At, 'kovoserver-nosaf');
    await h.poll('a listening second server', async () => {
      const r = await h.outcome(c2.invoke('IsRegistered', ['x', 1]));
      return r.ok ? true : (s2.tail(5).includes('panic') ? r : undefined);
    }, 20000);
    assert.deepEqual(await h.outcome(c2.invoke('SAFPhone', ['13900000099'])),
                     { ok: false, error: 'saf client not init' });
    assert.deepEqual(await h.outcome(c2.invoke('SAFPhone', ['13900000080'])), { ok: true, value: 85.5 });
    s2.signal('SIGTERM');
    await s2.waitExit(30000);
  });
  await h.finishCases(cases, {
    servers: () => [server],
    stop: async () => {
      server.signal('SIGTERM');
      await server.waitExit(30000);
      const fakes = [sls, platform, saf, center, center2];
      for (const p of fakes) p.signal('SIGTERM');
      await Promise.all(fakes.map((p) => p.waitExit(30000).catch(() => {})));
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
