// Calls the lib/hprose test server with the public hprose client.
// node interop.test.js SERVER_BINARY half|full
'use strict';
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const readline = require('node:readline');
const hprose = require('hprose');

const [binary, mode] = process.argv.slice(2);

function startServer() {
  const child = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      const m = /^PORT (\d+)$/.exec(line);
      if (m) resolve({ child, port: Number(m[1]) });
      else reject(new Error('unexpected server output: ' + line));
    });
    child.once('exit', (code) => reject(new Error('server exited with ' + code)));
  });
}

function makeClient(port) {
  const client = hprose.Client.create('tcp://127.0.0.1:' + port, []);
  client.timeout = 15000;
  client.fullDuplex = mode === 'full';
  return client;
}

async function run(port) {
  const client = makeClient(port);
  const results = [];
  const check = async (name, fn) => {
    try {
      await fn();
      results.push([name, true]);
    } catch (e) {
      results.push([name, false, e]);
    }
  };

  await check('echo text', async () => {
    assert.equal(await client.invoke('Echo', ['abc']), 'abc');
    assert.equal(await client.invoke('Echo', ['你好😀']), '你好😀');
    assert.equal(await client.invoke('Echo', ['x']), 'x');
    assert.equal(await client.invoke('Echo', ['']), '');
  });
  await check('echo integer', async () => {
    assert.equal(await client.invoke('EchoInt', [-12345]), -12345);
    assert.equal(await client.invoke('EchoInt', [7]), 7);
  });
  await check('long above 2^31 sent as text', async () => {
    assert.equal(await client.invoke('EchoUint', ['4294967296000']), 4294967296000);
    assert.equal(await client.invoke('EchoUint', ['12345678901234567890']), '12345678901234567890');
    // A Number at or above 2^31 travels as a double and still fills an integer parameter.
    assert.equal(await client.invoke('EchoUint', [2147483648]), 2147483648);
  });
  await check('echo double', async () => {
    assert.equal(await client.invoke('EchoDouble', [0.1]), 0.1);
    assert.equal(await client.invoke('EchoDouble', [1e21]), 1e21);
    assert.ok(Number.isNaN(await client.invoke('EchoDouble', [NaN])));
  });
  await check('bytes as Buffer', async () => {
    // No zero byte: the server's filter takes one as the end of an application prefix.
    const out = await client.invoke('EchoBytes', [Buffer.from([1, 2, 0x22, 0xff])]);
    assert.deepEqual(Buffer.from(out), Buffer.from([1, 2, 0x22, 0xff]));
  });
  await check('text refused for bytes', async () => {
    await assert.rejects(client.invoke('EchoBytes', ['abc']), { message: "can't convert string to []uint8" });
  });
  await check('map with integer keys', async () => {
    const out = await client.invoke('AddOne', [new Map([[1001, 5], [1002, -3]])]);
    assert.deepEqual(out, { 1001: 6, 1002: -2 });
    // Text keys of a plain object fill the integer keys too.
    assert.deepEqual(await client.invoke('AddOne', [{ 7: 1 }]), { 7: 2 });
  });
  await check('record result', async () => {
    const [status, data] = await client.invoke('OpDataX', []);
    assert.equal(status, 'ok');
    const v = data[1001];
    assert.equal(v.before, 100);
    assert.equal(v.value, 5);
    assert.equal(v.after, 105);
    assert.equal(v.getClassName(), 'DataValue');
    const raw = await client.invoke('OpDataX', [], { mode: hprose.ResultMode.RawWithEndTag });
    assert.equal(Buffer.from(raw).toString('latin1'),
      'Ra2{s2"ok"m1{i1001;c9"DataValue"3{s6"before"s5"value"s5"after"}o0{i100;5i105;}}}z');
  });
  await check('final error', async () => {
    await assert.rejects(client.invoke('Fail', []), { message: 'bad thing' });
    await assert.rejects(client.invoke('NoSuch', []), { message: "Can't find this method NoSuch" });
  });
  await check('batch', async () => {
    client.batch.begin();
    const a = client.invoke('Echo', ['a']);
    const b = client.invoke('Fail', []);
    const c = client.invoke('EchoInt', [3]);
    b.catch(() => {});
    const all = await client.batch.end();
    assert.equal(await a, 'a');
    await assert.rejects(b, { message: 'bad thing' });
    assert.equal(await c, 3);
    assert.equal(all.length, 3);
  });
  await check('app|ts|sign prefix through a client filter', async () => {
    const prefixed = makeClient(port);
    const prefix = Buffer.from('demo|1700000000|d5ed\0', 'utf8');
    prefixed.addFilter({
      outputFilter: (req) => Buffer.concat([prefix, Buffer.from(req)]),
      inputFilter: (resp) => resp,
    });
    assert.equal(await prefixed.invoke('WhoAmI', []), 'demo');
    assert.equal(await client.invoke('WhoAmI', []), '');
  });
  await check('by-reference chains of references come back as shared values', async () => {
    for (const levels of [2, 3]) {
      // "x", a list of 16 nulls, then lists each of 16 references to the list before it; the
      // request is written here byte for byte (Node would send "x" as a one-unit `u`).
      const lists = [new Array(16).fill(null)];
      let wire = 's1"x"a16{' + 'n'.repeat(16) + '}';
      for (let k = 1; k <= levels; k++) {
        lists.push(new Array(16).fill(lists[k - 1]));
        wire += 'a16{' + `r${k + 1};`.repeat(16) + '}';
      }
      const request = Buffer.from(`Cs4"Echo"a${levels + 2}{${wire}}tz`, 'latin1');
      const raw = makeClient(port);
      raw.addFilter({ outputFilter: () => request, inputFilter: (resp) => resp });
      const args = ['x', ...lists.map(() => null)];
      assert.equal(await raw.invoke('Echo', args, { byref: true }), 'x');
      assert.deepEqual(args, ['x', ...lists]);
      for (let k = 2; k < args.length; k++) {
        for (const item of args[k]) assert.ok(item === args[k - 1], 'shared, not copied');
      }
    }
  });
  if (mode === 'full') {
    await check('full duplex calls on one connection run concurrently', async () => {
      const one = makeClient(port);
      one.maxPoolSize = 1;
      const blocked = one.invoke('Block', []);
      const released = await one.invoke('Release', []);
      assert.equal(released, 'ok');
      assert.equal(await blocked, 'released');
    });
  }

  let failed = 0;
  for (const [name, ok, err] of results) {
    console.log((ok ? 'ok     ' : 'FAILED ') + name + (ok ? '' : ': ' + (err && err.stack || err)));
    if (!ok) failed++;
  }
  console.log(`${results.length - failed} passed, ${failed} failed`);
  return failed;
}

startServer().then(async ({ child, port }) => {
  let failed = 1;
  try {
    failed = await run(port);
  } finally {
    child.stdin.end();
  }
  process.exitCode = failed ? 1 : 0;
  setTimeout(() => process.exit(), 100).unref();
}, (e) => {
  console.error(e);
  process.exitCode = 1;
});
