// The test peers as the whole-process tests use them: the fake platform's control port through
// fakeplatform_control.js, and the record of tools/fakekafka through kafka_record.js, on the real
// programs.
//
//   node testpeers.e2e.js FAKEPLATFORM FAKEKAFKA
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { PlatformControl } = require('./fakeplatform_control');
const { KafkaRecord } = require('./kafka_record');

const [platformBin, kafkaBin] = process.argv.slice(2);

async function main() {
  const platform = new h.Proc('fakeplatform', platformBin,
                              ['-center-port', '0', '-control-port', '0']);
  const control = await PlatformControl.of(platform);
  await platform.waitForStdout(/^ready$/);
  const work = h.tempDir('kovo-testpeers-');
  const recordFile = path.join(work, 'kafka.jsonl');
  fs.writeFileSync(recordFile, 'left from before\n');
  const kafka = new h.Proc('fakekafka', kafkaBin, ['-topics', 'prop', '-record', recordFile]);
  await kafka.waitForStdout(/^ready$/);
  const cases = [];
  const test = (name, fn) => cases.push([name, fn]);

  test('the built-in users are online and listed with their sessions', async () => {
    const users = await control.users();
    assert.deepEqual(users.map((u) => [u.id, u.nick, u.hall, u.props]), [
      [10001, 'alice', 5001, { 14: 1000 }],
      [10002, 'bob', 5001, { 14: 2500 }],
      [10003, 'carol', 5001, { 14: 0 }],
    ]);
    for (const u of users) {
      assert.ok(platform.stdout.includes(`online user ${u.id} (${u.nick}) session ${u.session}`),
                platform.tail());
    }
  });

  test('users are added, changed and taken offline', async () => {
    const added = await control.addUser({ id: 20001, nick: 'dora', props: { 15: 500 }, room: 3 });
    assert.deepEqual(added, { id: 20001, session: '214e0000214e0000214e0000214e0000', hall: 5001,
                              nick: 'dora', props: { 15: 500 }, room: 3, sex: 0, face: '',
                              city: 4403 });
    const changed = await control.setUser(20001, { room: 0, props: { 15: 499, 1001: 2 } });
    assert.deepEqual(changed, { ...added, room: 0, props: { 15: 499, 1001: 2 } });
    assert.deepEqual(await control.user(20001), changed);
    assert.deepEqual(await control.offline(20001), { offline: true });
    assert.deepEqual(await control.offline(20001), { offline: false });
    await assert.rejects(control.user(20001), /404 user not online/);
    await assert.rejects(control.setUser(20001, { room: 1 }), /404 user not online/);
    await assert.rejects(control.addUser({ nick: 'nobody' }), /400 the user has no "id"/);
    assert.equal((await control.users()).length, 3);
  });

  test('scripts are set and cleared by name or id', async () => {
    assert.deepEqual(await control.script({ request: '/user/opdata', fault: 'late', delay_ms: 200 }),
                     { request: '/user/opdata', fault: 'late', delay_ms: 200, short_len: 0,
                       flag: 14, pad: 0, result: 0, save_time_bytes: 16 });
    await control.script({ request: '0x5632', result: 4, count: 9 });
    await control.clearScripts('/user/opdata');
    await control.clearScripts(22066);
    await control.clearScripts();
    await control.release(2);
    await assert.rejects(control.script({ request: '/user/nothing' }), /400 unknown request/);
  });

  test('the journal answers at once, and a wait that is not met ends with what there is', async () => {
    assert.deepEqual(await control.journal(), []);
    assert.deepEqual(await control.journal({ request: '/user/getinfo', ID: 10001 }), []);
    await assert.rejects(control.waitJournal({ request: '/user/getinfo' }, 1, 200),
                         /0 of 1 entries matching/);
    assert.deepEqual(await control.clearJournal(), {});
  });

  test('the Kafka record starts empty, and waits follow its growth line by line', async () => {
    const record = new KafkaRecord(recordFile);
    assert.deepEqual(record.records(), []);
    // The program's own lines are checked by its unit test; here the reader's waits: lines
    // written in pieces, a value that is no JSON, a wait that is not met.
    const line = (r) => JSON.stringify(r) + '\n';
    const waited = record.waitFor({ topic: 'prop', value: { userid: 10004 } }, 2, 30000);
    const first = line({ topic: 'prop', partition: 0, offset: 0, timestamp: 1, value: '{"userid":10004,"dataid":15}' });
    fs.appendFileSync(recordFile, first.slice(0, 20));
    assert.deepEqual(record.records(), [], 'half a line is not read');
    fs.appendFileSync(recordFile, first.slice(20));
    fs.appendFileSync(recordFile, line({ topic: 'prop_query', partition: 0, offset: 0, timestamp: 2, value: 'plain' }));
    fs.appendFileSync(recordFile, line({ topic: 'prop', partition: 0, offset: 1, timestamp: 3, key: 'k', value: '{"userid":10004,"dataid":16}' }));
    const got = await waited;
    assert.deepEqual(got.map((r) => [r.offset, r.json.dataid, r.key]), [[0, 15, undefined], [1, 16, 'k']]);
    assert.equal(record.find({ topic: 'prop_query' })[0].json, undefined);
    assert.equal(record.find((r) => r.timestamp >= 2).length, 2);
    await assert.rejects(record.waitFor({ topic: 'prop' }, 3, 300), /2 of 3 records matching/);
  });

  // A test file that ends part-way leaves none of the processes it started running, however it
  // ends: an error nothing caught, a rejection nothing awaited, a runner's signal, SIGKILL.
  const ended = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] === 'Z';
    } catch {
      return true;
    }
  };
  const ways = [
    ['throw', 'setTimeout(() => { throw new Error("part-way"); }, 0);'],
    ['rejection', 'Promise.reject(new Error("part-way"));'],
    ['SIGTERM', 'setInterval(() => {}, 1000);'],
    ['SIGKILL', 'setInterval(() => {}, 1000);'],
  ];
  for (const [way, end] of ways) {
    test(`a test file ended by ${way} leaves none of its processes running`, async () => {
      const script = `const h = require(${JSON.stringify(path.join(__dirname, 'harness'))});
        const p = new h.Proc('sleep', 'sleep', ['300']);
        console.log('child ' + p.pid);
        ${end}`;
      const file = new h.Proc(`test file (${way})`, process.execPath, ['-e', script]);
      const pid = Number((await file.waitForStdout(/^child (\d+)$/))[1]);
      if (way.startsWith('SIG')) file.signal(way);
      await file.waitExit();
      await h.poll(`the end of ${pid}`, () => (ended(pid) ? true : undefined));
    });
  }

  await h.finishCases(cases, {
    stop: async () => {
      let failed = 0;
      for (const p of [platform, kafka]) {
        p.signal('SIGTERM');
        const status = await p.waitExit().catch((e) => e.message);
        if (status !== 0) {
          console.log(`FAILED ${p.name} ended with ${status}`);
          failed++;
        }
      }
      return failed;
    },
    cleanup: () => h.removeRunData({ work }),
  });
}

h.runMain(main);
