// The soak's load on the local stack (bench/soak/run.sh): for SECONDS, CONNS signed connections
// each making paced calls of a mix of methods, one short-lived connection a CHURN_MS making one
// call, one internal RPC call (tools/vendracall) every INTERNAL_MS and one change of a
// configuration file every RELOAD_MS. Loopback only. Prints the calls made and their failures.
//
//   node load.js SECONDS
// Environment: KOVO_CALL_ADDR, KOVO_CALL_APP, KOVO_CALL_KEY, SOAK_CONFIG_FILE (the file changed
// for a reload), SOAK_VENDRACALL and SOAK_NACOS_PORT (the internal calls), CONNS (16), PACE_MS
// (20: the pause after each call of a connection), CHURN_MS (250), INTERNAL_MS (2000),
// RELOAD_MS (300000).
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { execFile } = require('node:child_process');

const root = path.resolve(__dirname, '../..');
const hprose = require(path.join(root, 'tests/interop/node_modules/hprose'));

const seconds = Number(process.argv[2] || 60);
const env = (name, def) => (process.env[name] === undefined ? def : process.env[name]);
const [host, port] = env('KOVO_CALL_ADDR', '').split(':');
const app = env('KOVO_CALL_APP', '');
const key = env('KOVO_CALL_KEY', '');
const conns = Number(env('CONNS', 16));
const paceMs = Number(env('PACE_MS', 20));
const churnMs = Number(env('CHURN_MS', 250));
const internalMs = Number(env('INTERNAL_MS', 2000));
const reloadMs = Number(env('RELOAD_MS', 300000));
if (host !== '127.0.0.1' && host !== 'localhost') throw new Error('loopback only: ' + host);

const big = 'x'.repeat(1024);
const calls = [
  ['AesEncryptStr', ['hello soak 16 by', '0123456789abcdef']],
  ['AesEncryptStr', [big, '0123456789abcdef']],
  ['UserInfoNoLoginData', [10001]],
  ['UserInfoNoLoginData', [10004]],
  ['UserInfo', [10002]],
  ['HasBadWord', ['alice in a soak']],
  ['IPInfoJSON', ['1.2.3.4']],
  ['OpDataX', ['soak', 10004, new Map([[15, 1]]), 0, ['soak']]],
];

function client() {
  const c = hprose.Client.create(`tcp://${host}:${port}`, []);
  c.timeout = 30000;
  c.addFilter({
    outputFilter: (req) => {
      const ts = String(Math.floor(Date.now() / 1000));
      const sign = crypto.createHash('md5').update(`${app}&${ts}&${key}`, 'utf8').digest('hex');
      return Buffer.concat([Buffer.from(`${app}|${ts}|${sign}\0`, 'utf8'), Buffer.from(req)]);
    },
    inputFilter: (resp) => resp,
  });
  return c;
}

const counts = { calls: 0, failed: 0, churn: 0, internal: 0, internalFailed: 0, reloads: 0 };
const end = Date.now() + seconds * 1000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function one(c, i) {
  const [m, args] = calls[i % calls.length];
  try {
    await c.invoke(m, args);
  } catch (e) {
    counts.failed++;
  }
  counts.calls++;
}

async function steady(n) {
  const c = client();
  for (let i = n; Date.now() < end; i++) {
    await one(c, i);
    await sleep(paceMs);
  }
  c.close && c.close();
}

async function churn() {
  for (let i = 0; Date.now() < end; i++) {
    const c = client();
    await one(c, i);
    c.close && c.close();
    counts.churn++;
    await sleep(churnMs);
  }
}

function internalCall() {
  return new Promise((resolve) => {
    execFile(env('SOAK_VENDRACALL', ''), ['--nacos-ip', '127.0.0.1', '--nacos-port',
      env('SOAK_NACOS_PORT', ''), '--namespace', 'local', 'kovo-local.Test',
      JSON.stringify({ StrA: 'soak', StrB: 'b' })], { timeout: 30000 }, (err, out) => {
      counts.internal++;
      if (err || !/"ok": ?true/.test(out)) counts.internalFailed++;
      resolve();
    });
  });
}

async function internal() {
  if (!env('SOAK_VENDRACALL', '')) return;
  while (Date.now() < end) {
    await internalCall();
    await sleep(internalMs);
  }
}

async function reloads() {
  const file = env('SOAK_CONFIG_FILE', '');
  if (!file) return;
  for (let n = 1; ; n++) {
    await sleep(Math.min(reloadMs, Math.max(0, end - Date.now())));
    if (Date.now() >= end) return;
    fs.appendFileSync(file, `# soak reload ${n}\n`);
    counts.reloads++;
  }
}

async function main() {
  const work = [churn(), internal(), reloads()];
  for (let i = 0; i < conns; i++) work.push(steady(i));
  const timer = setInterval(() => process.stdout.write(`load ${JSON.stringify(counts)}\n`), 60000);
  await Promise.all(work);
  clearInterval(timer);
  process.stdout.write(`load done ${JSON.stringify(counts)}\n`);
  process.exit(0);
}

main();
