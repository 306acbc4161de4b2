// The user store's start-up and stop on the real kovoserver: the operation-lock Redis and the
// Kafka producer come up before the rest (and end start-up with status 2 when they cannot), and
// the stop sequence closes the producer before its last line.
//
//   node user.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKEKAFKA
// Needs the test Redis of scripts/test-services (KOVO_TEST_REDIS); exits 77 without it.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const [serverBin, centerBin, slsBin, platformBin, kafkaBin] = process.argv.slice(2);

const kRedisDB = 5;

function writeConfig(dir, { sls, platformPort, redis, kafka }) {
  fs.writeFileSync(path.join(dir, 'apps.yaml'), 'user: {name: User, key: user-e2e-key, actions: [Test]}\n');
  fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: false
port: "1"
http_manager_port: ""
save_call_log: false
sls: {name: kovo, endpoint: "${sls.endpoint}", access_key_id: ${sls.id}, access_key_secret: ${sls.secret}}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-user-e2e, password: e2e-pass, version: 1, req_timeout: 5}
${redis ? `redis: {addr: "${redis}", database: ${kRedisDB}, pool_size: 4}` : ''}
${kafka ? `kafka: {brokers: ["${kafka}"]}` : ''}
kafka_topic_sync_dorvik: dorvik
`);
}

async function main() {
  const redisAddr = process.env.KOVO_TEST_REDIS;
  if (!redisAddr) {
    console.log('SKIP: KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-user-e2e-');
  const slsConf = { id: 'user-e2e-id', secret: 'user-e2e-secret' };
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', slsConf.id, '--key-secret', slsConf.secret,
                                             '--dump', path.join(work, 'sls.jsonl')]);
  slsConf.endpoint = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const platform = new h.Proc('fakeplatform', platformBin, ['-center-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  await platform.waitForStdout(/^ready$/);
  const kafka = new h.Proc('fakekafka', kafkaBin, ['-topics', 'dorvik']);
  const kafkaAddr = (await kafka.waitForStdout(/^bootstrap (\S+)$/))[1];
  await kafka.waitForStdout(/^ready$/);
  const fakes = [sls, platform, kafka];
  const servers = [];

  // A configuration center serving `settings` and a kovoserver on it.
  let runs = 0;
  const start = async (settings) => {
    const confDir = path.join(work, `config-${runs++}`);
    fs.mkdirSync(confDir);
    writeConfig(confDir, { sls: slsConf, platformPort, ...settings });
    const center = new h.Proc('cfgcenter', centerBin, ['-dir', confDir, '-port', '0']);
    fakes.push(center);
    const centerAt = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
    const env = {
      ...process.env,
      TZ: 'Asia/Shanghai',
      cfgcenter_appid: 'kovo-user-e2e',
      cfgcenter_ip: centerAt,
      cfgcenter_namespaces: 'apps.yaml,server.yaml',
      cfgcenter_tagname: 'yaml',
    };
    const port = await h.freePort();
    const s = new h.Proc(`kovoserver ${runs}`, serverBin, ['-port', String(port)],
                         { cwd: h.tempDir('kovo-user-e2e-run-'), env });
    servers.push(s);
    return { s, port };
  };
  const closedPort = async () => `127.0.0.1:${await h.closedPort()}`;
  // The one panic record of a run that ended with status 2.
  const endsInPanic = async (s) => {
    assert.equal(await s.waitExit(30000), 2, s.tail());
    const panic = s.logs().filter((r) => r.level === 'panic');
    assert.equal(panic.length, 1, s.tail());
    return panic[0].msg;
  };

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('start-up opens the lock Redis and the producer; the stop sequence ends cleanly', async () => {
    const { s, port } = await start({ redis: redisAddr, kafka: kafkaAddr });
    await s.waitForLog('info', new RegExp(
        `^App 配置缓存 Redis 连接成功\\. \\[Addr: ${redisAddr.replace(/\./g, '\\.')}, Index: ${kRedisDB}\\]$`));
    await s.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`));
    s.signal('SIGTERM');
    await s.waitForLog('info', /^服务已停止$/);
    assert.equal(await s.waitExit(), 0, s.tail());
    assert.deepEqual(s.logs().filter((r) => r.level === 'panic' || r.level === 'error'), [], s.tail());
  });

  test('a lock Redis on a closed port ends start-up with status 2', async () => {
    const addr = await closedPort();
    const { s } = await start({ redis: addr, kafka: kafkaAddr });
    const msg = await endsInPanic(s);
    assert.ok(msg.length > 0, s.tail());
    assert.ok(!s.logs().some((r) => /Redis 连接成功/.test(r.msg)), s.tail());
  });

  test('no redis section ends start-up with status 2', async () => {
    const { s } = await start({ kafka: kafkaAddr });
    assert.equal(await endsInPanic(s), 'failed to init redis: the redis section is not configured');
  });

  test('a Kafka broker on a closed port ends start-up with status 2', async () => {
    const { s } = await start({ redis: redisAddr, kafka: await closedPort() });
    await s.waitForLog('info', /^App 配置缓存 Redis 连接成功/);
    assert.match(await endsInPanic(s), /^kafak producer create fail\. err: .+/);
  });

  test('no run left sanitizer reports', async () => {
    for (const p of servers) {
      assert.ok(!p.stderr.some((l) => /AddressSanitizer|runtime error:/.test(l)), p.tail(60));
    }
  });

  let failed = 1;
  try {
    failed = await h.runCases(cases);
  } finally {
    for (const s of servers) s.signal('SIGKILL');
    for (const f of fakes) f.signal('SIGTERM');
    await Promise.all([...servers, ...fakes].map((f) => f.waitExit().catch(() => {})));
    try {
      h.assertNoneLeft();
    } catch (e) {
      console.log('FAILED ' + e.message);
      failed++;
    }
    h.killAll();
    fs.rmSync(work, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  h.killAll();
  process.exit(1);
});
