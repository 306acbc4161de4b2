// Data changes while the Kafka broker is down, with the producer's queue bound small enough to
// fill at once: 8 connections change the money of one offline user each; every answer is "ok"
// and the stored values move by exactly the amounts answered. Each event is either delivered or
// counted as not delivered: when the broker is back, each topic's run of failures is logged once,
// with its count, and the records the broker got plus that count are the events sent.
//
//   node kafkadown.e2e.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM FAKEKAFKA
//
// Needs KOVO_TEST_MYSQL and KOVO_TEST_REDIS (scripts/test-services); exits 77 (skipped) without.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { startFakePlatform } = require('./fakeplatform_control');
const { KafkaRecord, startFakeKafka } = require('./kafka_record');

const [serverBin, centerBin, slsBin, platformBin, kafkaBin] = process.argv.slice(2);

const kApp = 'k1';
const kKey = 'k1-app-key';
const kFirstUser = 93001;
const kConnections = 8;
const kCallsEach = 40;
const kQueue = 20;  // the producer's queue bound: two events a call fill it in ten calls
const kMoney = 15;  // offline: tusertable.Money
const kTopics = ['prop_query', 'prop'];

async function main() {
  const mysql = h.mysqlServer();
  const redis = process.env.KOVO_TEST_REDIS;
  if (!mysql || !redis || !kafkaBin) {
    console.log('SKIPPED: KOVO_TEST_MYSQL or KOVO_TEST_REDIS is not set: run under scripts/test-services');
    process.exit(77);
  }
  const work = h.tempDir('kovo-e2e-kafkadown-');
  const confDir = path.join(work, 'config');
  fs.mkdirSync(confDir);
  const mysqlDb = `kovo_e2e_kafkadown_${process.pid}`;
  h.mysqlRun(mysql, `CREATE DATABASE IF NOT EXISTS ${mysqlDb}`);
  h.mysqlFile(mysql, mysqlDb, path.join(__dirname, '..', 'sql', 'schema.sql'));
  const users = Array.from({ length: kConnections }, (_, c) => kFirstUser + c);
  h.mysqlRun(mysql, `INSERT INTO ${mysqlDb}.tusertable (ID, NickName, Money) VALUES ` +
                    users.map((id) => `(${id}, 'k${id}', 1000)`).join(', '));
  h.mysqlRun(mysql, `INSERT INTO ${mysqlDb}.tusertableex (UserID) SELECT ID FROM ${mysqlDb}.tusertable`);
  const sls = new h.Proc('fake_sls', slsBin, ['--key-id', 'k', '--key-secret', 's']);
  const slsAt = (await sls.waitForStdout(/listening on (\S+)/))[1];
  const { platform, platformPort } = await startFakePlatform(platformBin);
  const kafkaFile = path.join(work, 'kafka.jsonl');
  const { kafka, kafkaAddr } = await startFakeKafka(kafkaBin, kTopics.join(','), kafkaFile);
  const record = new KafkaRecord(kafkaFile);

  const [redisHost, redisPort] = redis.split(':');
  const db = `{host: ${mysql.host}, port: "${mysql.port}", dbname: ${mysqlDb}, user: ${mysql.user}, pass: ${mysql.pass}, charset: utf8mb4, max_idle: 2, max_conn: 16}`;
  fs.writeFileSync(path.join(confDir, 'apps.yaml'), `
${kApp}:
  name: K1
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
write_kafka: true
main_db: ${db}
redis: {addr: "${redisHost}:${redisPort}", database: 0}
sls: {name: kovo, endpoint: "${slsAt}", access_key_id: k, access_key_secret: s}
platform_sdk: {ip: 127.0.0.1, port: ${platformPort}, name: kovo-e2e-kafkadown, password: e2e-pass, version: 1, req_timeout: 2}
kafka: {brokers: ["${kafkaAddr}"], queue_max_messages: ${kQueue}}
`);
  // A user's value: Money plus the pending offline rows of the money id.
  const value = (id) => Number(h.mysqlQuery(mysql, mysqlDb,
    `SELECT (SELECT Money FROM tusertable WHERE ID=${id}) + (SELECT COALESCE(SUM(value), 0) ` +
    `FROM web_tlogofflinepay WHERE userid=${id} AND dataid=${kMoney})`));
  // The log records whose message starts with `text`.
  const logged = (server, text) => server.logs().filter((r) => String(r.msg).startsWith(text));

  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);
  let run = null;

  test('the broker down: every change answers "ok", each event delivered or counted once', async () => {
    run = await h.startConfigured({
      serverBin, centerBin, confDir, appid: 'kovo-e2e-kafkadown', runPrefix: 'kovo-e2e-kafkadown-run-',
    });
    const { server, port } = run;
    await server.waitForLog('info', new RegExp(`^TCP服务启动: ${port}$`), 30000);
    await h.waitListening(port, 30000);
    const c = h.client(port, h.signedPrefix(kApp, kKey));
    const change = (id, amount, ext) => c.invoke('OpDataX', ['add', id, { [kMoney]: amount }, 0, [ext]],
                                                 { useHarmonyMap: true });
    // Changes go through once the platform link is up; the broker takes their events.
    await h.poll('a change answered "ok"', async () => {
      const [msg] = await change(kFirstUser, 0, 'warm-up');
      return msg === 'ok' ? true : undefined;
    }, 30000);
    const [msg] = await change(kFirstUser, 0, 'before');
    assert.equal(msg, 'ok');
    for (const topic of kTopics) await record.waitFor({ topic, value: { ext: 'before' } }, 1);

    // The broker down, and known down to the producer, before the changes start: no event is in
    // flight when it goes.
    kafka.signal('SIGUSR1');
    await kafka.waitForStdout(/^broker down$/);
    await server.waitForLog('warn', /^kafka: every broker is down: /, 30000);
    const before = new Map(users.map((id) => [id, value(id)]));
    const okAmounts = new Map(users.map((id) => [id, 0]));
    const answers = [];
    await Promise.all(users.map(async (id, conn) => {
      const cc = h.client(port, h.signedPrefix(kApp, kKey));
      for (let i = 0; i < kCallsEach; i++) {
        const amount = (i % 5) + 1;
        const r = await h.outcome(cc.invoke('OpDataX', ['add', id, { [kMoney]: amount }, 0,
                                                        [`down-${conn}-${i}`]],
                                            { useHarmonyMap: true }));
        const text = r.ok ? String(r.value[0]) : `error: ${r.error}`;
        answers.push(text);
        // A call that waited for the queue past the client's time-out ends the connection.
        if (text !== 'ok') break;
        okAmounts.set(id, okAmounts.get(id) + amount);
      }
    }));
    const sent = kConnections * kCallsEach;
    assert.deepEqual(answers.filter((a) => a !== 'ok'), [], 'answers other than "ok"');
    for (const id of users) assert.equal(value(id) - before.get(id), okAmounts.get(id), `user ${id}`);
    // The queue filled: each topic's first drop is logged, once; nothing ended a run yet.
    for (const topic of kTopics) {
      await server.waitForLog('error', new RegExp(`^kafka: Failed to produce message to topic ${topic}: `));
      assert.equal(logged(server, `kafka: Failed to produce message to topic ${topic}: `).length, 1,
                   server.tail(40));
    }
    assert.equal(logged(server, 'kafka: ').filter((r) => / not delivered: /.test(r.msg)).length, 0);

    // The broker back: what waited in the queue goes out, and the first delivery of each topic
    // ends its run with the count of events lost.
    kafka.signal('SIGUSR2');
    await kafka.waitForStdout(/^broker up$/);
    const lost = {};
    for (const topic of kTopics) {
      const line = await server.waitForLog(
        'error', new RegExp(`^kafka: \\d+ messages to topic ${topic} not delivered: `), 30000);
      lost[topic] = Number(/^kafka: (\d+) /.exec(line.msg)[1]);
    }
    // Every event of the changes was delivered or counted lost, none twice.
    for (const topic of kTopics) {
      const mine = (r) => r.topic === topic && r.json && String(r.json.ext).startsWith('down-');
      const delivered = await record.waitFor(mine, sent - lost[topic], 30000);
      const names = new Set(delivered.map((r) => r.json.ext));
      assert.equal(names.size, delivered.length, `${topic}: an event delivered twice`);
      assert.ok(delivered.length <= kQueue, `${topic}: ${delivered.length} delivered`);
      assert.equal(delivered.length + lost[topic], sent, `${topic}: ${lost[topic]} lost`);
      console.log(`${topic}: ${sent} sent, ${delivered.length} delivered, ${lost[topic]} lost`);
    }
    // A change after the runs ended goes out as before.
    const [after] = await change(kFirstUser, 1, 'after');
    assert.equal(after, 'ok');
    for (const topic of kTopics) await record.waitFor({ topic, value: { ext: 'after' } }, 1);
    // Once per run: to the stop, one line at the first failure and one at the end of each run.
    server.signal('SIGTERM');
    assert.equal(await server.waitExit(30000), 0);
    for (const topic of kTopics) {
      assert.equal(logged(server, `kafka: Failed to produce message to topic ${topic}: `).length, 1,
                   server.tail(40));
      assert.equal(logged(server, `kafka: ${lost[topic]} messages to topic ${topic} not delivered: `)
        .length, 1, server.tail(40));
    }
    assert.equal(logged(server, 'kafka: ').filter((r) => / not delivered: /.test(r.msg)).length, 2,
                 server.tail(40));
  });

  await h.finishCases(cases, {
    servers: () => (run ? [run.server] : []),
    stop: async () => {
      let failed = 0;
      if (run) {
        run.server.signal('SIGTERM');
        const status = await run.server.waitExit(30000);
        if (status !== 0) failed++;
        run.center.signal('SIGTERM');
        await run.center.waitExit();
      }
      for (const p of [kafka, platform, sls]) {
        p.signal('SIGTERM');
        await p.waitExit();
      }
      return failed;
    },
    cleanup: () => h.removeRunData({ mysql, mysqlDb, work }),
  });
}

h.runMain(main);
