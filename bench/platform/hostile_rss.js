// Resident memory of the real kovoserver after hostile frames from the platform: the fake
// platform sends, three times each, a 4 MiB server command that is not "lua" on the center link
// and a split zlib bomb that inflates past the 16 MiB a link accepts on the gateway link (the
// service closes that link and dials the gateway again). After each message has been handled
// the process's VmRSS is read; the goal is to be back within 8 MiB of where it was before.
//
//   node hostile_rss.js KOVOSERVER CFGCENTER FAKE_SLS FAKEPLATFORM
//
// Run by bench/platform/hostile_rss.sh on a Release build (a sanitizer's allocator keeps freed
// memory on purpose). Needs KOVO_TEST_MYSQL (scripts/test-services).
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const h = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'harness'));
const { PlatformStack } = require(
  path.join(__dirname, '..', '..', 'tests', 'e2e', 'platform_stack'));

const [serverBin, centerBin, slsBin, platformBin] = process.argv.slice(2);
const kGoalKiB = 8 * 1024;
const kRepeats = 3;

// VmRSS and VmHWM of a process, in KiB.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

// Resident memory once the process has been quiet for a while: the lowest of ten samples
// 200 ms apart, taken after its output has settled.
async function settledRss(s) {
  await s.settle(500, 10000);
  let low = Infinity;
  for (let i = 0; i < 10; i++) {
    low = Math.min(low, memory(s.pid).rss);
    await new Promise((r) => setTimeout(r, 200));
  }
  return low;
}

function count(s, re) {
  return s.logs().filter((r) => re.test(r.msg)).length;
}

const kinds = [
  { kind: 'bigcmd', what: '4 MiB server command, not "lua", on the center link',
    handled: [/^cmd not supported/] },
  { kind: 'bomb', what: 'split zlib bomb past 16 MiB on the gateway link',
    handled: [/^platform link closed: body inflates past the size limit/,
              /gateway 1 reconnect successed$/] },
];

async function main() {
  const mysql = h.mysqlServer();
  if (!mysql) {
    console.log('KOVO_TEST_MYSQL is not set: run under scripts/test-services');
    process.exit(2);
  }
  const stack = new PlatformStack(
    { server: serverBin, cfgcenter: centerBin, sls: slsBin, platform: platformBin }, mysql);
  let failed = 0;
  try {
    await stack.start();
    for (const k of kinds) {
      const platform = await stack.platform(null, `fakeplatform (${k.kind})`,
                                            ['-hostile', k.kind]);
      const env = await stack.config(PlatformStack.section(platform, 'req_timeout: 5'));
      const s = await stack.server(env, `kovoserver (${k.kind})`);
      await s.waitForLog('info', /^connecting gateway \(id: 1\) .* succeed$/, 30000);
      await s.waitForLog('info', /^TCP服务启动: \d+$/, 30000);
      const before = await settledRss(s);
      const after = [];
      for (let i = 1; i <= kRepeats; i++) {
        platform.signal('SIGUSR2');
        for (const re of k.handled) {
          await s.waitFor(`${re} #${i}`, () => (count(s, re) >= i ? true : undefined), 60000);
        }
        after.push(await settledRss(s));
      }
      const grown = after[after.length - 1] - before;
      const ok = grown <= kGoalKiB;
      if (!ok) failed++;
      console.log(`${k.what}: VmRSS ${(before / 1024).toFixed(1)} MiB before, after each of ` +
                  `${kRepeats}: ${after.map((v) => (v / 1024).toFixed(1)).join(' / ')} MiB; ` +
                  `grown ${(grown / 1024).toFixed(1)} MiB (goal: at most 8), ` +
                  `peak ${(memory(s.pid).hwm / 1024).toFixed(1)} MiB ${ok ? 'ok' : 'OVER'}`);
      s.signal('SIGKILL');
      await s.waitExit().catch(() => {});
    }
  } finally {
    await stack.stop();
    h.killAll();
  }
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  h.killAll();
  process.exit(1);
});
