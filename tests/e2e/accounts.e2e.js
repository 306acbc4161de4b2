// Login accounts, user-id moves and closing through the real binary: the sixteen methods called
// with the public hprose client, answers and error replies as callers see them.
//
//   node accounts.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kApp = 'acc';
const kKey = 'acc-app-key-1';
const kMethods = ['Password', 'PasswordByOld', 'GetAccounts', 'AddAccount', 'UnlinkWechatUnique',
                  'DelAccount', 'BanAllAccounts', 'BanAccount', 'UnbanAllAccounts', 'UnbanAccount',
                  'Username', 'EditUserID', 'EditUserType', 'LinkWechatUnique',
                  'GetUserIDByUsername', 'CloseUserID'];

const { mysqlFile, mysqlQuery } = h;

async function main() {
  const { mysql, redis } = h.testServices();
  const work = h.tempDir('kovo-e2e-acc-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_acc_${process.pid}`;
  const rankDb = `kovo_e2e_accrank_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}; CREATE DATABASE IF NOT EXISTS ${rankDb}`);
  mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  h.mysqlRun(mysql, `CREATE TABLE ${rankDb}.user_friend (id BIGINT UNSIGNED NOT NULL, friendid BIGINT UNSIGNED NOT NULL)`);

  const base = 1000000 + (process.pid % 100000) * 10;
  const [u1, u2, u3, fresh] = [base + 1, base + 2, base + 3, base + 4];
  for (const id of [u1, u2, u3]) {
    h.mysqlRun(mysql, `INSERT INTO ${mysqlDb}.tusertable (ID, UserName) VALUES (${id}, 'n${id}');` +
                      `INSERT INTO ${mysqlDb}.tusertableex (UserID) VALUES (${id})`);
  }
  const cleanSensitive = () => {
    for (const t of ['accounts', 'wechat_unique', 'thirdpart']) {
      h.mysqlRun(mysql, `DELETE FROM sensitive.${t} WHERE userid BETWEEN ${base} AND ${base + 9}`);
    }
  };
  cleanSensitive();

  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's']);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  const db = (name) => `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${name}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 8}`;
  fs.writeFileSync(path.join(confDir, 'apps.yaml'),
                   `${kApp}:\n  name: Acc\n  key: ${kKey}\n  actions: [${kMethods.join(', ')}]\n`);
  fs.writeFileSync(path.join(confDir, 'props.yaml'), '14: money\n');
  fs.writeFileSync(path.join(confDir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: ""
default_userfrom: 3
sensitive_key: "0123456789abcdef0123456789abcdef"
main_db: ${db(mysqlDb)}
rand_db: ${db(rankDb)}
redis: {addr: "${redis}", database: 6}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-acc, password: e2e-pass, version: 1, req_timeout: 5}
`);
  const { center, server, port } = await h.startConfigured({
    serverBin, centerBin, confDir, appid: 'kovo-e2e-acc', runPrefix: 'kovo-e2e-acc-run-',
  });

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let c;
  const { ok, err } = h.callChecks(() => c);

  test('the service starts', async () => {
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    c = h.client(port, h.signedPrefix(kApp, kKey));
  });

  test('accounts are added, listed, found and refused twice', async () => {
    await ok('AddAccount', [u1, '13800000001', '0a0b', 2, 7, 8, "dev'1"], null);
    await ok('AddAccount', [u1, "it's 100%", '', 3, 0, 0, ''], null);
    await err('AddAccount', [u1, '13800000001', '', 2, 0, 0, ''], 'account has been exist');
    await err('AddAccount', [u1, 'x', 'abc', 2, 0, 0, ''],
              'failed to parse password: encoding/hex: odd length hex string');
    const rows = await c.invoke('GetAccounts', [u1]);
    assert.deepEqual(rows.map((r) => r.username).sort(), ['13800000001', "it's 100%"]);
    assert.equal(rows.find((r) => r.username === '13800000001').devicecode, "dev'1");
    await ok('GetUserIDByUsername', ["it's 100%", 3], u1);
    await ok('GetUserIDByUsername', ["' OR '1'='1", 3], 0);
    assert.equal(mysqlQuery(mysql, mysqlDb, `SELECT MobilePhone FROM tusertableex WHERE UserID=${u1}`),
                 '13800000001');
  });

  test('passwords change by hex text, the old one matched in upper case', async () => {
    await ok('Password', [u1, 'abc'], '密码转换失败: encoding/hex: odd length hex string');
    await ok('PasswordByOld', [u1, '', 'A1B2'], 'ok');  // the account had no password
    await ok('PasswordByOld', [u1, 'a1b2', '0000'], 'old password error');
    await ok('PasswordByOld', [u1, 'A1B2', 'C3'], 'ok');
    await ok('Password', [u1, 'ffee'], 'ok');
    assert.equal(mysqlQuery(mysql, mysqlDb,
                            `SELECT HEX(password) FROM sensitive.accounts WHERE userid=${u1} AND userfrom=3`),
                 'FFEE');
    await ok('Password', [999999999, 'ff'], 'user not exist');
  });

  test('rename', async () => {
    await ok('Username', [u1, 3, '13800000001'], 'ok');  // another source's name is free here
    await ok('Username', [u1, 3, 'renamed'], 'ok');
    await ok('Username', [u1, 5, 'other'], 'current username not exist');
  });

  test('bans and unbans answer their counts', async () => {
    await err('BanAccount', [u1, 'renamed', 3, 0, '', ''], 'invalid banstate');
    await ok('BanAccount', [u1, 'renamed', 3, -5, '', 'c'], null);
    await ok('BanAllAccounts', [u1, -6, '2027-01-01 00:00:00', 'x'], 1);
    await ok('UnbanAllAccounts', [u1, -5], 1);
    await ok('UnbanAllAccounts', [u1], 2);
    await ok('BanAccount', [u1, 'renamed', 3, -5, '', ''], null);
    await ok('UnbanAccount', [u1, 'renamed', 3], null);
    await ok('DelAccount', [u1, '13800000001', 2], null);
    assert.equal(mysqlQuery(mysql, mysqlDb, `SELECT MobilePhone FROM tusertableex WHERE UserID=${u1}`),
                 'unbind');
  });

  test('WeChat bindings', async () => {
    await ok('LinkWechatUnique', [u2, 'open-2', 'union-2', 9, 1, 2, 'd'], 0);
    await ok('LinkWechatUnique', [u3, 'open-3', 'union-2', 9, 1, 2, 'd'], u2);
    await ok('UnlinkWechatUnique', [u2], null);
    await ok('UnlinkWechatUnique', [u2], null);
    assert.equal(mysqlQuery(mysql, mysqlDb, `SELECT unionid FROM sensitive.wechat_unique WHERE userid=${u2}`),
                 '#@_#@_union-2');
  });

  test('user-id moves, type changes and closing', async () => {
    await err('EditUserID', [u2, u3], `user already exists: ${u3}`);
    await err('EditUserID', [base + 9, fresh], `user not exists: ${base + 9}`);
    await err('EditUserID', [u2, 0], 'invalid new id: 0');
    await ok('EditUserType', [u3, 4], null);
    await err('EditUserType', [base + 9, 4], `user not exists: ${base + 9}`);
    await ok('EditUserID', [u2, fresh], null);
    assert.equal(mysqlQuery(mysql, mysqlDb, `SELECT UserType FROM tusertable WHERE ID=${fresh}`), '2');
    assert.equal(mysqlQuery(mysql, mysqlDb, `SELECT COUNT(*) FROM sensitive.accounts WHERE userid=${fresh}`), '1');
    await ok('CloseUserID', [fresh], null);
    assert.match(mysqlQuery(mysql, mysqlDb, `SELECT UserName FROM tusertable WHERE ID=${fresh}`),
                 /^[0-9a-zA-Z]+_n\d+$/);
  });

  let failed = 1;
  try {
    failed = await h.runCases(cases);
    if (failed) console.log(server.tail());
  } finally {
    server.signal('SIGKILL');
    for (const f of [sls, center, platform]) f.signal('SIGTERM');
    await Promise.all([server, sls, center, platform].map((f) => f.waitExit().catch(() => {})));
    try {
      h.assertNoneLeft();
    } catch (e) {
      console.log('FAILED ' + e.message);
      failed++;
    }
    h.killAll();
    try {
      cleanSensitive();
      h.mysqlRun(mysql, `DROP DATABASE IF EXISTS ${mysqlDb}; DROP DATABASE IF EXISTS ${rankDb}`);
    } catch {
      // the database server may be gone already
    }
    fs.rmSync(work, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  h.killAll();
  process.exit(1);
});
