// User-info changes and the real-name check on the real kovoserver, called with the public hprose
// client: the rows of MariaDB, the records in the user cache (read back through
// UserInfoNoLoginData), the platform requests in the fake platform's journal, the "promotion"
// messages of the Kafka mock cluster and the requests of the fake ID-card API.
//   node userinfo.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKEKAFKA FAKEIDCARD
// Uses databases 0 and 1 of the test Redis (the user cache) and sensitive.realauth, so it runs
// under the fixed-names lock; its real-name rows are made under a key of its own and removed.
'use strict';
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');
const { KafkaRecord, startFakeKafka } = require('./kafka_record');

const [serverBin, centerBin, slsBin, platformBin, kafkaBin, idcardBin] = process.argv.slice(2);
const kApp = 'ui';
const kKey = 'ui-app-key';
const kAppcode = 'ui-e2e-appcode';
const kOnline = 90011;
const kOnlineSession = '00112233445566778899aabbccddeeff';

function mysqlFile(server, db, file) {
  execFileSync('mariadb', ['-h', server.host, '-P', server.port, '-u', server.user,
                           `-p${server.pass}`, '--protocol=TCP', '--default-character-set=utf8mb4', db],
               { input: fs.readFileSync(file), stdio: ['pipe', 'pipe', 'pipe'] });
}

function mysqlQuery(server, db, sql) {
  return execFileSync('mariadb', ['-h', server.host, '-P', server.port, '-u', server.user,
                                  `-p${server.pass}`, '--protocol=TCP', '--default-character-set=utf8mb4',
                                  '-N', '-B', db, '-e', sql],
                      { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
}

function redisCli(addr, db, ...args) {
  const [host, port] = addr.split(':');
  return execFileSync('redis-cli', ['-h', host, '-p', port, '-n', String(db), ...args],
                      { stdio: ['ignore', 'pipe', 'pipe'] }).toString().trim();
}

function getJSON(url) {
  return new Promise((resolve, reject) => {
    http.get(url, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

// A dictionary served over HTTP on 127.0.0.1; resolves with its URL.
function serveDictionary(words) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(words.join('\n') + '\n');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    resolve({ server, url: `http://127.0.0.1:${server.address().port}/dict.txt` });
  }));
}

// An 18-character ID-card number from 17 digits and its check character.
function withCheck(body17) {
  const w = [7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2];
  let sum = 0;
  for (let i = 0; i < 17; i++) sum += Number(body17[i]) * w[i];
  return body17 + '10X98765432'[sum % 11];
}

async function main() {
  const mysql = h.mysqlServer();
  const redis = process.env.KOVO_TEST_REDIS;
  if (!mysql || !redis || !idcardBin) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-e2e-userinfo-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_userinfo_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'users.sql'));
  redisCli(redis, 0, 'FLUSHDB');
  redisCli(redis, 1, 'FLUSHDB');
  const sensitiveKey = crypto.randomBytes(16).toString('hex');  // 32 characters

  const dump = path.join(work, 'sls.jsonl');
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's', '--dump', dump]);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const kafkaFile = path.join(work, 'kafka.jsonl');
  const { kafka, kafkaAddr } = await startFakeKafka(kafkaBin, 'promotion', kafkaFile);
  const { platform, platformPort, control } = await startFakePlatform(platformBin);
  const verifiedNumber = withCheck('44030419850612361');
  const mismatchNumber = withCheck('44030419850612362');
  const stallNumber = withCheck('44030419850612363');
  // The outside API's faults and sexes, one number each; numbers outside the script are verified
  // with the sex "男".
  const faultNumbers = {
    notjson: withCheck('44030419850612364'), numeric: withCheck('44030419850612365'),
    500: withCheck('44030419850612366'), huge: withCheck('44030419850612367'),
  };
  const otherSexNumber = withCheck('44030419850612368');
  const maleNumber = withCheck('44030419850612369');
  // Checked first without an API code, then with one.
  const tableNumber = withCheck('11010119900307451');
  // Tells which settings the service runs with: refused by the API, stored without it.
  const probeNumber = withCheck('11010119900307452');
  const ownNumbers = [verifiedNumber, mismatchNumber, stallNumber, ...Object.values(faultNumbers),
                      otherSexNumber, maleNumber, tableNumber, probeNumber];
  const idcard = new h.Proc('fakeidcard', idcardBin, [
    '--appcode', kAppcode, '--answer', `${mismatchNumber}=mismatch`, '--answer', `${stallNumber}=stall`,
    '--answer', `${verifiedNumber}=verified:女`, '--answer', `${probeNumber}=mismatch`,
    '--answer', `${otherSexNumber}=verified:未知`, '--answer', `${maleNumber}=verified:男`,
    ...Object.entries(faultNumbers).flatMap(([kind, n]) => ['--answer', `${n}=${kind}`])]);
  const idcardAt = (await idcard.waitForStdout(/listening on (\S+)/))[1];

  const dict = await serveDictionary(['赌博']);
  const db = `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 16}`;
  fs.writeFileSync(path.join(confDir, 'apps.yaml'), `
${kApp}:
  name: UI
  key: ${kKey}
  actions: [all]
`);
  fs.writeFileSync(path.join(confDir, 'props.yaml'), '14: money\n');
  // The service's settings with the outside API's code `appcode` ('' for none), written whole
  // and renamed into place, so that the configuration center never reads half a file.
  const writeServerYaml = (appcode) => {
    const file = path.join(work, 'server.yaml.new');
    fs.writeFileSync(file, serverYaml(appcode));
    fs.renameSync(file, path.join(confDir, 'server.yaml'));
  };
  const serverYaml = (appcode) => `
debug: false
port: "1"
http_manager_port: ""
write_kafka: true
enable_user_cache: true
main_db: ${db}
redis: {addr: "${redis}", database: 6}
usercache: {addr: "${redis}"}
kafka: {brokers: ["${kafkaAddr}"]}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-userinfo, password: e2e-pass, version: 1, req_timeout: 5}
sensitive_key: "${sensitiveKey}"
realauth_appcode: "${appcode}"
realauth_api_url: "${idcardAt}"
realauth_timeout: 2
badword_dict_url: "${dict.url}"
`;
  writeServerYaml(kAppcode);
  const center = new h.Proc('cfgcenter', centerBin, ['-dir', confDir, '-port', '0', '-hold', '1000']);
  const centerAt = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
  const env = {
    ...process.env, TZ: 'Asia/Shanghai', cfgcenter_appid: 'kovo-e2e-userinfo', cfgcenter_ip: centerAt,
    cfgcenter_namespaces: 'apps.yaml,props.yaml,server.yaml', cfgcenter_tagname: 'yaml',
  };
  const port = await h.freePort();
  const server = new h.Proc('kovoserver', serverBin, ['-port', String(port)],
                            { cwd: h.tempDir('kovo-e2e-userinfo-run-'), env });
  const record = new KafkaRecord(kafkaFile);

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let c;
  const invoke = (m, args) => c.invoke(m, args, { useHarmonyMap: false });
  const sql = (q) => mysqlQuery(mysql, mysqlDb, q);
  const cached = async (id) => JSON.parse(await invoke('UserInfoNoLoginData', [id]));
  const idcardRequests = () => getJSON(`${idcardAt}/requests`);
  // The stored form of a number or a name: AES-256-CBC under the sensitive key, its first 16
  // characters the IV, in base64.
  const enc = (t) => {
    const c2 = crypto.createCipheriv('aes-256-cbc', Buffer.from(sensitiveKey), Buffer.from(sensitiveKey.slice(0, 16)));
    return Buffer.concat([c2.update(t), c2.final()]).toString('base64');
  };
  const realauthRow = (number) => sql(
    `SELECT id, realname, verify, sex, region, birthday FROM sensitive.realauth WHERE idcard='${enc(number)}'`);
  const realAuth = async (number, name) => JSON.parse(await invoke('RealAuth', [number, name]));
  // Rewrites the settings with `appcode` and waits until the service runs with them: the probe
  // number, refused by the API, is stored without a code.
  const switchAppcode = async (appcode) => {
    writeServerYaml(appcode);
    await h.poll(`the settings with appcode "${appcode}"`, async () => {
      const r = await realAuth(probeNumber, '周一');
      if ((appcode === '') === (r.viadb === true)) return true;
      await new Promise((done) => setTimeout(done, 100));  // pace the probes
      return undefined;
    }, 60000);
  };

  test('the service starts', async () => {
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    await h.waitListening(port);
    await platform.waitForStdout(/^gateway registration 1$/, 30000);
    c = h.client(port, h.signedPrefix(kApp, kKey));
    await control.addUser({ id: kOnline, session: kOnlineSession, nick: 'online1' });
    await h.poll('the platform link', async () =>
      ((await invoke('UserInfoNoLoginData', [kOnlineSession])) !== 'null' ? true : undefined), 30000);
  });

  test('SetUserInfo change maps of an offline user, with the cache after each', async () => {
    await control.clearJournal();
    const cases = [
      { params: { other: 'x' }, want: 'ok', row: ['玩家<一>', '257', '7', 'face/1.png'] },
      { params: { nickname: '玩家<一>' }, want: 'ok', row: ['玩家<一>', '257', '7', 'face/1.png'] },
      { params: { nickname: 'alice2', sex: '2' }, want: 'ok', row: ['alice2', '2', '7', 'face/1.png'] },
      { params: { sex: '' }, want: 'ok', row: ['alice2', '2', '7', 'face/1.png'] },
      { params: { sex: 'x' }, want: 'ok', row: ['alice2', '0', '7', 'face/1.png'] },
      { params: { avatarid: 5, hdavatar: 'http://hd/x.png' }, want: 'ok', row: ['alice2', '0', '5', 'NULL'] },
      { params: { city: -5 }, want: 'ok', row: ['alice2', '0', '5', 'NULL'] },
    ];
    for (const k of cases) {
      assert.equal(await invoke('SetUserInfo', [90001, k.params]), k.want, JSON.stringify(k.params));
      const row = sql('SELECT NickName, Sex, AvatarID, IFNULL(AvatarImg, "NULL") FROM tusertable WHERE ID=90001').split('\t');
      assert.deepEqual(row, k.row, JSON.stringify(k.params));
      const u = await cached(90001);
      assert.equal(u.nick, k.row[0]);
      assert.equal(u.avatar, Number(k.row[2]));
      assert.equal(u.customface, k.row[3] === 'NULL' ? '' : k.row[3]);
    }
    assert.equal(sql('SELECT City FROM tusertableex WHERE UserID=90001'), '-5');
    assert.equal(await cached(90001).then((u) => u.city), -5);
    assert.equal(sql('SELECT COUNT(*) FROM tuserinfotable WHERE UserID=90001'), '0');
    assert.deepEqual(await control.journal({ request: '/user/face' }), []);
    assert.deepEqual(await control.journal({ request: '/user/setcity' }), []);
  });

  test('the sensitive-word rule and a refused city sync', async () => {
    await h.poll('the dictionary', async () =>
      ((await invoke('HasBadWord', ['x赌博'])) === '赌博' ? true : undefined), 30000);
    assert.equal(await invoke('SetUserInfo', [90002, { nickname: '赌博王' }]), 'has bad word');
    assert.equal(sql('SELECT NickName FROM tusertable WHERE ID=90002'), 'noext');
    assert.equal(await invoke('SetUserInfo', [90002, { nickname: '赌博王', '-allowBadWord': 1 }]), 'ok');
    assert.equal(sql('SELECT NickName FROM tusertable WHERE ID=90002'), '赌博王');
    // The platform refuses the city: the answer says so, the table and the cache hold the city.
    await control.script({ request: '/user/setcity', result: 5 });
    try {
      const r = await invoke('SetUserInfo', [kOnline, { city: 120000 }]);
      assert.equal(r, '用户地区码设置失败: user is in room');
    } finally {
      await control.clearScripts('/user/setcity');
    }
    assert.equal(sql(`SELECT City FROM tusertableex WHERE UserID=${kOnline}`), '120000');
    assert.equal((await cached(kOnline)).city, 120000);
    assert.equal((await control.user(kOnline)).city, 4403);  // the hall server kept its city
  });

  test('an online user: /user/setcity before /user/face, one promotion update', async () => {
    await control.clearJournal();
    assert.equal(await invoke('SetUserInfo', [kOnline, { city: 110000, hdavatar: 'http://hd/11.png' }]), 'ok');
    const face = await control.journal({ request: '/user/face' }, { min: 1, waitMs: 30000 });
    const city = await control.journal({ request: '/user/setcity' });
    assert.equal(face.length, 1);
    assert.equal(city.length, 1);
    assert.ok(city[0].seq < face[0].seq);
    assert.equal(sql(`SELECT ProfilePhotoUrl FROM tuserinfotable WHERE UserID=${kOnline}`), 'http://hd/11.png');
    assert.equal(sql(`SELECT City FROM tusertableex WHERE UserID=${kOnline}`), '110000');
    const promo = await record.waitFor({ topic: 'promotion', value: { id: kOnline, region: 110000 } }, 1);
    assert.equal(promo.length, 1);
    // A city of 0 is stored, not sent.
    await control.clearJournal();
    assert.equal(await invoke('SetUserInfo', [kOnline, { city: 0 }]), 'ok');
    assert.equal(sql(`SELECT City FROM tusertableex WHERE UserID=${kOnline}`), '0');
    assert.deepEqual(await control.journal({ request: '/user/setcity' }), []);
  });

  test('UserInfo of an online user shows what the hall server took from SetUserInfo', async () => {
    await control.clearJournal();
    const change = { nickname: 'online2', sex: 1, avatarurl: 'http://face/o2.png', city: 130000 };
    assert.equal(await invoke('SetUserInfo', [kOnline, change]), 'ok');
    const [face] = await control.waitJournal({ request: '/user/face', UserID: kOnline }, 1, 30000);
    assert.deepEqual([face.fields.nick, face.fields.sex, face.fields.url], ['online2', '1', 'http://face/o2.png']);
    const live = await control.user(kOnline);
    assert.deepEqual([live.nick, live.sex, live.face, live.city], ['online2', 1, 'http://face/o2.png', 130000]);
    const u = JSON.parse(await invoke('UserInfo', [kOnline]));
    assert.deepEqual([u.nick, u.gender, u.customface, u.city], ['online2', 1, 'http://face/o2.png', 130000]);
    // A nickname alone keeps the avatar address at the hall server.
    assert.equal(await invoke('SetUserInfo', [kOnline, { nickname: 'online3' }]), 'ok');
    const again = JSON.parse(await invoke('UserInfo', [kOnline]));
    assert.deepEqual([again.nick, again.gender, again.customface, again.city], ['online3', 1, 'http://face/o2.png', 130000]);
    assert.equal(sql(`SELECT NickName FROM tusertable WHERE ID=${kOnline}`), 'online3');
  });

  test('the setters write always; the tire time leaves the cache alone', async () => {
    assert.equal(await invoke('SetUserApp', [90001, 11, 22]), 'ok');
    assert.equal(await invoke('SetUserApp', [90001, 11, 22]), 'ok');
    assert.equal(await invoke('SetDevicecode', [90001, 'dev-e2e']), 'ok');
    assert.equal((await cached(90001)).devicecode, 'dev-e2e');
    assert.equal(await invoke('SetUserTireTime', [90001, 42]), 'ok');
    assert.equal(sql('SELECT TireTime FROM tusertable WHERE ID=90001'), '42');
    assert.equal(await invoke('SetUserApp', [1, 1, 1]), 'user not exist');
    const refused = await invoke('SetDevicecode', [90001, 'd'.repeat(1 << 16)]);
    assert.ok(refused.startsWith('[0] '), refused);
  });

  test('RealAuth: refusals, the API road, the table road and the API faults', async () => {
    assert.equal(await invoke('RealAuth', ['1234', '张三']), '{"status":1,"msg":"idcard format error"}');
    assert.equal(await invoke('RealAuth', [verifiedNumber, '  ']), '{"status":1,"msg":"realname empty"}');
    assert.equal((await idcardRequests()).length, 0);
    const first = JSON.parse(await invoke('RealAuth', [verifiedNumber, '陈小明']));
    assert.deepEqual([first.status, first.verify, first.sex, first.region, first.birthday, first.viadb],
                     [0, true, 0, '440304', '19850612', undefined]);
    const reqs = await idcardRequests();
    assert.equal(reqs.length, 1);
    assert.equal(reqs[0].authorization, `APPCODE ${kAppcode}`);
    const second = JSON.parse(await invoke('RealAuth', [verifiedNumber, '陈小明']));
    assert.deepEqual([second.id, second.verify, second.viadb], [first.id, true, true]);
    assert.equal((await idcardRequests()).length, 1);
    const mismatch = JSON.parse(await invoke('RealAuth', [mismatchNumber, '陈小明']));
    assert.deepEqual(mismatch, { msg: '不一致', status: 1 });
    const stall = JSON.parse(await invoke('RealAuth', [stallNumber, '陈小明']));
    assert.equal(stall.status, 1);
    assert.ok(stall.msg.startsWith('get response error: '), stall.msg);
    assert.ok(![...server.stdout, ...server.stderr].some((l) => l.includes(verifiedNumber) || l.includes(kAppcode)));
  });

  test('RealAuth: the outside API\'s faults answer status 1 and write nothing; its sexes', async () => {
    const faults = [
      ['notjson', 'unmarshal body error: invalid character \'<\' looking for beginning of value'],
      ['numeric', 'unmarshal body error: json: cannot unmarshal number into Go struct field RealAuthAPIResult.status of type string'],
      ['500', '服务器繁忙'],  // the body of the 500 answer is still read
      ['huge', /^get response error: .*body larger than 1048576 bytes$/],
    ];
    const before = (await idcardRequests()).length;
    for (const [kind, want] of faults) {
      const r = await realAuth(faultNumbers[kind], '陈小明');
      assert.equal(r.status, 1, kind);
      if (typeof want === 'string') assert.equal(r.msg, want, kind); else assert.match(r.msg, want, kind);
      assert.ok(!r.msg.includes(faultNumbers[kind]), r.msg);
      assert.equal(realauthRow(faultNumbers[kind]), '', kind);
    }
    assert.equal((await idcardRequests()).length, before + faults.length);
    for (const [number, sex] of [[maleNumber, 1], [otherSexNumber, -1]]) {
      const r = await realAuth(number, '陈小明');
      assert.deepEqual([r.status, r.verify, r.sex, r.viadb], [0, true, sex, undefined], number);
      assert.equal(realauthRow(number), `${r.id}\t${enc('陈小明')}\t1\t${sex}\t440304\t19850612`);
    }
  });

  test('RealAuth: a differing name, and the road without an API code', async () => {
    const [first] = realauthRow(verifiedNumber).split('\t');
    // With a code, a name other than the stored one goes to the API, and the row takes it.
    let count = (await idcardRequests()).length;
    const renamed = await realAuth(verifiedNumber, '李四');
    assert.deepEqual([renamed.status, String(renamed.id), renamed.verify, renamed.viadb],
                     [0, first, true, undefined]);
    const reqs = await idcardRequests();
    assert.equal(reqs.length, count + 1);
    assert.deepEqual([reqs[count].idCard, reqs[count].name], [verifiedNumber, '李四']);
    assert.equal(realauthRow(verifiedNumber), `${first}\t${enc('李四')}\t1\t0\t440304\t19850612`);

    await switchAppcode('');
    count = (await idcardRequests()).length;
    const stored = await realAuth(tableNumber, '赵六');
    assert.deepEqual(stored, { birthday: '1990-03-07T00:00:00+08:00', id: stored.id, msg: 'ok', region: '110101',
                               sex: 1, status: 0, verify: false, viadb: true });
    assert.equal(realauthRow(tableNumber), `${stored.id}\t${enc('赵六')}\t0\t1\t110101\t1990-03-07`);
    const again = await realAuth(tableNumber, '赵六');
    assert.deepEqual(again, { ...stored, birthday: '1990-03-07' });
    // Without a code a differing name is answered from the row, unverified, and changes nothing.
    const other = await realAuth(verifiedNumber, '王五');
    assert.deepEqual(other, { birthday: '19850612', id: Number(first), msg: 'ok', region: '440304', sex: 0,
                              status: 0, verify: false, viadb: true });
    assert.equal(realauthRow(verifiedNumber), `${first}\t${enc('李四')}\t1\t0\t440304\t19850612`);
    const same = await realAuth(verifiedNumber, '李四');
    assert.deepEqual([same.verify, same.viadb], [true, true]);
    assert.equal((await idcardRequests()).length, count);

    // With the code again the unverified row goes to the API, and "01" verifies it.
    await switchAppcode(kAppcode);
    count = (await idcardRequests()).length;
    const verified = await realAuth(tableNumber, '赵六');
    assert.deepEqual(verified, { birthday: '19900307', id: stored.id, msg: 'ok', region: '110101', sex: 1,
                                 status: 0, verify: true });
    assert.equal((await idcardRequests()).length, count + 1);
    assert.equal(realauthRow(tableNumber), `${stored.id}\t${enc('赵六')}\t1\t1\t110101\t19900307`);
    const output = [...server.stdout, ...server.stderr];
    for (const secret of [...ownNumbers, kAppcode]) assert.ok(!output.some((l) => l.includes(secret)), secret);
  });

  await h.finishCases(cases, {
    servers: () => [server],
    stop: async () => {
      let failed = 0;
      server.signal('SIGTERM');
      if ((await server.waitExit()) !== 0) failed++;
      dict.server.close();
      for (const p of [center, platform, kafka, sls, idcard]) {
        p.signal('SIGTERM');
        await p.waitExit();
      }
      return failed;
    },
    cleanup: () => {
      const own = ownNumbers.map((n) => `'${enc(n)}'`).join(',');
      h.mysqlRun(mysql, `DELETE FROM sensitive.realauth WHERE idcard IN (${own})`);
      h.removeRunData({ mysql, mysqlDb, work });
    },
  });
}

h.runMain(main);
