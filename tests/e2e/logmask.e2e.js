// Login tokens, secrets and personal data in the logs of the real kovoserver, with the debug
// argument log on, every call and every procedure warned about as slow and every call in the call
// log: each method that takes a user id or a token is called with a token, and every method that
// carries an ID-card number, a real name (2 to 5 characters), a phone number (as a phone argument
// or as a phone-shaped account name), a password, an AES key or an SMS code is called with one.
// No output of the service holds a whole token, secret, ID-card number, real name or phone number
// (the call log keeps the personal data, as it keeps other arguments), and no call-log record a
// whole token or secret; each shows the shortened or masked form instead.
//
//   node logmask.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);

const kApp = 'mask';
const kKey = 'mask-e2e-app-key';
const kIdcard = '110105197707079432';
const kRealname = '司马王小明';
const kPhone = '13812345678';

// Hprose values as the service's own writer writes them, and one call of `method` with `args`.
const hp = {
  str: (s) => {
    const units = s.length;  // UTF-16 units, as Hprose counts them
    if (units === 0) return 'e';
    return units === 1 ? `u${s}` : `s${units}"${s}"`;
  },
  int: (n) => (n >= 0 && n <= 9 ? String(n) : `i${n};`),
  list: (items) => `a${items.length || ''}{${items.join('')}}`,
  map: (entries) => `m${entries.length || ''}{${entries.map(([k, v]) => k + v).join('')}}`,
  bool: (b) => (b ? 't' : 'f'),
  bytes: (s) => `b${Buffer.byteLength(s)}"${s}"`,
};
const call = (method, args) => `C${hp.str(method)}${hp.list(args)}z`;

// The shortened forms the logs show: the first 4 characters (tokens, ID-card numbers), the first
// one (real names) or the first 3 (phone numbers), and the length in characters.
const shortOf = (keep) => (s) => `${[...s].slice(0, keep).join('')}...(${[...s].length})`;
const short = shortOf(4);
const shortName = shortOf(1);
const shortPhone = shortOf(3);

function writeConfig(dir, { sls, platformPort, mysql, mysqlDb }) {
  fs.writeFileSync(path.join(dir, 'apps.yaml'), `
${kApp}:
  name: Mask
  key: ${kKey}
  actions: [all]
  allow_proc: [all]
`);
  fs.writeFileSync(path.join(dir, 'props.yaml'), '14: money\n');
  // A slow-call limit below 0: every call is warned about, also one under a millisecond.
  fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: true
port: "1"
http_manager_port: ""
slow_api_limit: -1
slow_proc_limit: -1
display_slow_log: true
save_call_log: true
save_all_call_log: true
sensitive_key: "0123456789abcdef0123456789abcdef"
main_db: {host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 4}
sls: {name: kovo, endpoint: "${sls.endpoint}", access_key_id: ${sls.id}, access_key_secret: ${sls.secret}}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-mask-e2e, password: e2e-pass, version: 1, req_timeout: 5}
redis: {addr: "${process.env.KOVO_TEST_REDIS}", database: 6}
`);
}

async function main() {
  const mysql = h.mysqlServer();
  if (!mysql || !process.env.KOVO_TEST_REDIS) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-logmask-e2e-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_logmask_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  const dump = path.join(work, 'sls.jsonl');
  const slsConf = { id: 'mask-e2e-id', secret: 'mask-e2e-secret' };
  const sls = new h.Proc('fake_sls', slsBin,
                         ['--key-id', slsConf.id, '--key-secret', slsConf.secret, '--dump', dump]);
  slsConf.endpoint = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  writeConfig(confDir, { sls: slsConf, platformPort, mysql, mysqlDb });
  const { center, server, port } = await h.startConfigured({
    serverBin, centerBin, confDir, appid: 'kovo-logmask-e2e', runPrefix: 'kovo-logmask-e2e-run-',
  });
  await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`));
  await h.waitListening(port);

  // Every method that reads a user id or a token, with a token of its own at that place.
  const token = () => crypto.randomBytes(16).toString('hex');
  const methods = [
    ['UserInfo', (t) => [hp.str(t)]],
    ['UserInfoNoLoginData', (t) => [hp.str(t)]],
    ['SetUserInfo', (t) => [hp.str(t), hp.map([[hp.str('nickname'), hp.str('nick')]])]],
    ['SetUserApp', (t) => [hp.str(t), hp.int(1), hp.int(2)]],
    ['SetDevicecode', (t) => [hp.str(t), hp.str('dev-mask')]],
    ['SetUserTireTime', (t) => [hp.str(t), hp.int(30)]],
    ['Activate', (t) => [hp.str(t), hp.map([[hp.str('username'), hp.str('mask_named')],
                                            [hp.str('password'), hp.str('00')],
                                            [hp.str('phone'), hp.str(kPhone)]])]],
    ['Password', (t) => [hp.str(t), hp.str('0011')]],
    ['PasswordByOld', (t) => [hp.str(t), hp.str('0011'), hp.str('2233')]],
    ['Username', (t) => [hp.str(t), hp.int(4), hp.str('mask_name')]],
    ['GetProp', (t) => [hp.str(t), hp.list([hp.int(14)])]],
    ['OpDataX', (t) => [hp.str('add'), hp.str(t), hp.map([[hp.int(14), hp.int(5)]]), hp.int(0),
                        hp.list([])]],
    ['GetEffortEx', (t) => [hp.str(t), hp.list([hp.int(1)]), hp.bool(true)]],
  ].map(([name, args]) => ({ name, token: token(), args }));

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('no whole token, ID-card number, real name or phone number in any output', async () => {
    const conn = await h.RawConn.open(port);
    const prefix = () => h.signedPrefix(kApp, kKey);
    for (const m of methods) {
      const reply = await conn.request(call(m.name, m.args(m.token)), prefix());
      assert.ok(reply.startsWith('R') || reply.startsWith('E'), `${m.name}: ${reply}`);
    }
    const realauth = await conn.request(call('RealAuth', [hp.str(kIdcard), hp.str(kRealname)]),
                                        prefix());
    assert.ok(realauth.startsWith('R'), realauth);
    conn.close();

    // Every call has its debug line, its slow-call warning and its call-log record, each with
    // the shortened form.
    const all = [...methods.map((m) => ({ name: m.name, shortened: [short(m.token)] })),
                 { name: 'RealAuth', shortened: [short(kIdcard), shortName(kRealname)] }];
    all.find((m) => m.name === 'Activate').shortened.push(shortPhone(kPhone));
    for (const m of all) {
      const debug = await server.waitForLog(
        'debug', new RegExp(`^调用接口: \\[${kApp}\\] ${m.name}, arg0: `));
      const slow = await server.waitForLog('warn', new RegExp(`^接口 ${m.name} 超过 -?\\d+ms`));
      for (const s of m.shortened) {
        assert.ok(debug.msg.includes(s), `${m.name}: ${debug.msg}`);
        assert.ok(slow.msg.includes(s), `${m.name}: ${slow.msg}`);
      }
    }
    const records = await h.poll('a call-log record of every call', () => {
      const got = h.dumpedRecords(dump);
      return all.every((m) => got.some((r) => r.contents.name === m.name)) ? got : undefined;
    });
    for (const m of methods) {
      const r = records.find((x) => x.contents.name === m.name);
      assert.ok(r.contents.cmd.includes(hp.str(short(m.token))), JSON.stringify(r.contents));
    }
    // The call log keeps personal data as it keeps the other arguments.
    const ra = records.find((x) => x.contents.name === 'RealAuth');
    assert.ok(ra.contents.cmd.includes(kIdcard), JSON.stringify(ra.contents));

    await server.settle();
    const outputs = [...server.stdout, ...server.stderr];
    const wholes = [...methods.map((m) => m.token), kIdcard, kRealname, kPhone];
    for (const w of wholes) {
      const found = outputs.filter((l) => l.includes(w));
      assert.deepEqual(found, [], `${w} in the service's output`);
    }
    for (const m of methods) {
      const found = h.dumpedRecords(dump).filter((r) => JSON.stringify(r).includes(m.token));
      assert.deepEqual(found, [], `${m.name}'s token in the call log`);
    }
  });

  test('no whole secret or personal data of any method in the service\'s output', async () => {
    let n = 0;
    const phone = () => `139${String(process.pid % 1000).padStart(3, '0')}${String(++n).padStart(5, '0')}`;
    const idcard = () => `11010519770707${String(++n).padStart(4, '0')}`;
    const secret = () => crypto.randomBytes(8).toString('hex').toUpperCase();
    // Real names of 2 to 5 characters (4 characters kept would show most of them whole).
    const names = ['缪昊', '缪昊璟', '欧阳娜娜', '司马王小明'];
    const personal = [];  // [whole, shortened]
    const secrets = [];   // masked in every log, the call log included
    const tokens = [];    // shortened in every log, the call log included
    const P = (v, form) => { personal.push([v, form(v)]); return hp.str(v); };
    const S = (v = secret()) => { secrets.push(v); return hp.str(v); };
    const K = (v = token()) => { tokens.push(v); return hp.str(v); };
    const m = (entries) => hp.map(entries.map(([k, v]) => [hp.str(k), v]));
    const calls = [
      ...names.map((name) => ['RealAuth', [P(idcard(), short), P(name, shortName)]]),
      ['Register', [m([['username', P(phone(), shortPhone)], ['nickname', hp.str('n')],
                       ['password', S()], ['idcard', P(idcard(), short)],
                       ['realname', P(names[0], shortName)], ['phone', P(phone(), shortPhone)]])]],
      ['RegisterGuest', [m([['nickname', hp.str('g')], ['password', S()], ['idcard', P(idcard(), short)],
                            ['realname', P(names[2], shortName)], ['phone', P(phone(), shortPhone)]])]],
      ['Activate', [K(), m([['username', P(phone(), shortPhone)], ['password', S()],
                            ['phone', P(phone(), shortPhone)], ['realname', P(names[3], shortName)],
                            ['idcard', P(idcard(), short)]])]],
      ['Activate', [hp.int(1), m([['username', P(phone(), shortPhone)], ['password', S()]])]],
      ['AddAccount', [hp.int(1), P(phone(), shortPhone), S(), hp.int(1), hp.int(0), hp.int(0), hp.str('')]],
      ['Username', [hp.int(1), hp.int(4), P(phone(), shortPhone)]],
      ['Username', [K(), hp.int(4), P(phone(), shortPhone)]],
      ['IsRegistered', [P(phone(), shortPhone), hp.int(1)]],
      ['SmsCaptcha', [P(phone(), shortPhone), S()]],
      ['SAFPhone', [P(phone(), shortPhone)]],
      ['RemoveSAFPhone', [P(phone(), shortPhone)]],
      ['RiskLevelPhone', [P(phone(), shortPhone)]],
      ['ProcessRiskPhoneUser', [hp.int(1), P(phone(), shortPhone)]],
      ['Password', [hp.int(1), S()]],
      ['PasswordByOld', [hp.int(1), S(), S()]],
      ['AesEncrypt', [hp.bytes('content'), (() => { const k = secret(); secrets.push(k); return hp.bytes(k); })()]],
      ['AesDecrypt', [hp.bytes('content'), (() => { const k = secret(); secrets.push(k); return hp.bytes(k); })()]],
      ['AesEncryptStr', [hp.str('content'), S()]],
      ['AesDecryptStr', [hp.str('content'), S()]],
      ['UserInfoWithoutCache', [K()]],
      ['Procedure', [hp.str('p_web_BindPhone'), hp.int(1), P(phone(), shortPhone), hp.int(0)]],
      ['Procedure', [hp.str('p_web_RealAuth'), hp.int(1), P(idcard(), short), hp.int(0),
                     P(names[1], shortName), hp.int(0)]],
      ['Procedure', [hp.str('p_web_Idcard'), hp.int(1), P(idcard(), short)]],
      ['Procedure', [hp.str('p_web_GetUserInfo'), P(phone(), shortPhone), hp.str('phone'), hp.int(0)]],
      ['Procedure', [hp.str('p_web_Login'), hp.str('someone'), S(), hp.int(0), hp.int(1)]],
      ['Procedure', [hp.str('p_web_PasswordSecond'), hp.int(1), S()]],
      ['Procedure', [hp.str('p_web_ChUserChannel'), hp.int(1), hp.int(2), S()]],
      ['Procedure', [hp.str('p_go_EditServer'), hp.int(3), m([['CenterServerPassword', S()],
                                                               ['DBServerPassword', S()],
                                                               ['ParentServerPassword', S()]])]],
      ['Procedure', [hp.str('p_go_SaveServer'), ...Array.from({ length: 21 }, (_, i) =>
        ([10, 13, 16].includes(i) ? S() : (i === 0 ? hp.int(5) : hp.str(`v${i}`))))]],
    ];
    // The dump also holds the other stores' records (the registrations'), sent in batches of
    // their own.
    const callLog = () => h.dumpedRecords(dump).filter((r) => r.logstore === 'kovo');
    const before = callLog().length;
    const conn = await h.RawConn.open(port);
    for (const [name, args] of calls) {
      const reply = await conn.request(call(name, args), h.signedPrefix(kApp, kKey));
      assert.ok(reply.startsWith('R') || reply.startsWith('E'), `${name}: ${reply}`);
    }
    conn.close();
    // Every call has its debug line and its slow-call warning, every procedure its slow warning;
    // a token where an id is declared fails its conversion before the debug line.
    for (const [name, args] of calls) {
      if (name !== 'UserInfoWithoutCache') {
        await server.waitForLog('debug', new RegExp(`^调用接口: \\[${kApp}\\] ${name}, `));
      }
      await server.waitForLog('warn', new RegExp(`^接口 ${name} 超过 -?\\d+ms`));
      if (name === 'Procedure') {
        const proc = args[0].replace(/^s\d+"|"$/g, '');
        await server.waitForLog('warn', new RegExp(`^存储过程 ${proc} 超时 `));
      }
    }
    const records = await h.poll('a call-log record of every call', () => {
      const got = callLog();
      return got.length >= before + calls.length ? got : undefined;
    });
    await server.settle();
    const outputs = [...server.stdout, ...server.stderr];
    const holding = (v) => outputs.filter((l) => l.includes(v));
    for (const [whole, shortened] of personal) {
      assert.deepEqual(holding(whole), [], `${whole} in the service's output`);
      assert.ok(holding(shortened).length > 0, `${shortened} nowhere in the service's output`);
    }
    for (const v of [...secrets, ...tokens]) {
      assert.deepEqual(holding(v), [], `${v} in the service's output`);
      const found = h.dumpedRecords(dump).filter((r) => JSON.stringify(r).includes(v));
      assert.deepEqual(found.map((r) => r.contents), [], `${v} in the call log`);
    }
    // The call log keeps the personal data, as it keeps the other arguments.
    const bind = records.find((r) => r.contents.name === 'Procedure' && r.contents.cmd.includes('p_web_BindPhone'));
    assert.ok(bind && personal.some(([whole]) => bind.contents.cmd.includes(whole)), JSON.stringify(bind));
  });

  await h.finishCases(cases, {
    servers: () => [server],
    stop: async () => {
      server.signal('SIGTERM');
      const code = await server.waitExit().catch((e) => e.message);
      const fakes = [sls, center, platform];
      for (const f of fakes) f.signal('SIGTERM');
      await Promise.all(fakes.map((f) => f.waitExit().catch(() => {})));
      if (code !== 0) {
        console.log(`FAILED kovoserver ended with ${code}`);
        return 1;
      }
      return 0;
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
