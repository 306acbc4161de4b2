// The pieces a kovoserver needs to come up against the fake platform, for the whole-process tests
// and benchmarks of its platform link: the fake log service, fake platforms started with a given
// substitution table, and configuration centers each serving one configuration whose platform
// section names a platform, a table and a request time-out.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const kApp = 'demo';
const kKey = 'demo-app-key-1';

// A substitution table other than the built-in one, as 512 hex digits: b -> (mul * b + add) mod
// 256, a permutation for any odd `mul`.
function tableHex(mul, add) {
  if (mul % 2 === 0) throw new Error('an even factor is no permutation');
  let hex = '';
  for (let b = 0; b < 256; b++) hex += ((mul * b + add) & 0xff).toString(16).padStart(2, '0');
  return hex;
}

class PlatformStack {
  // `bins`: {server, cfgcenter, sls, platform}.
  constructor(bins, mysql) {
    this.bins = bins;
    this.mysql = mysql;
    this.work = h.tempDir('kovo-e2e-platform-');
    this.mysqlDb = `kovo_e2e_platform_${process.pid}`;
    this.fakes = [];
    this.servers = [];
    this.configs = 0;
  }

  async start() {
    h.mysqlRun(this.mysql, `CREATE DATABASE IF NOT EXISTS ${this.mysqlDb}`);
    const id = 'e2e-key-id';
    const secret = 'e2e-key-secret';
    this.sls = this.fake(new h.Proc('fake_sls', this.bins.sls,
                                    ['--key-id', id, '--key-secret', secret]));
    const at = (await this.sls.waitForStdout(/listening on (\S+)/))[1];
    this.slsConf = { endpoint: at, id, secret };
  }

  fake(proc) {
    this.fakes.push(proc);
    return proc;
  }

  // A fake platform (center, gateway 1, hall server 5001) packing with `table` (null: its
  // default, the built-in table), with further flags `more`; resolves with the process and its
  // center port.
  async platform(table, name = 'fakeplatform', more = []) {
    const args = ['-center-port', '0', ...more];
    if (table) args.push('-mix-table', table);
    const p = this.fake(new h.Proc(name, this.bins.platform, args));
    p.centerPort = Number((await p.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
    await p.waitForStdout(/^ready$/);
    return p;
  }

  // A configuration center serving a configuration whose platform section is `platform_sdk`
  // (a YAML flow mapping without braces); resolves with the environment a kovoserver needs.
  async config(platformSdk, actions = 'Test') {
    const dir = path.join(this.work, `config-${++this.configs}`);
    fs.mkdirSync(dir);
    const m = this.mysql;
    const s = this.slsConf;
    fs.writeFileSync(path.join(dir, 'apps.yaml'),
                     `${kApp}:\n  name: Demo\n  key: ${kKey}\n  actions: [${actions}]\n`);
    fs.writeFileSync(path.join(dir, 'props.yaml'), '14: money\n');
    fs.writeFileSync(path.join(dir, 'server.yaml'), `
debug: true
port: "1"
http_manager_port: ""
main_db: {host: ${m.host}, port: "${m.port}", dbname: ${this.mysqlDb}, user: ${m.user}, pass: ${m.pass}, charset: utf8mb4, max_idle: 2, max_conn: 4}
redis: {addr: "${process.env.KOVO_TEST_REDIS}", database: 6}
sls: {name: kovo, endpoint: "${s.endpoint}", access_key_id: ${s.id}, access_key_secret: ${s.secret}}
platform_sdk: {${platformSdk}}
`);
    const center = this.fake(new h.Proc(`cfgcenter ${this.configs}`, this.bins.cfgcenter,
                                        ['-dir', dir, '-port', '0', '-hold', '1000']));
    const at = (await center.waitForStdout(/ on (127\.0\.0\.1:\d+)/))[1];
    return {
      ...process.env,
      TZ: 'Asia/Shanghai',
      cfgcenter_appid: 'kovo-e2e',
      cfgcenter_ip: at,
      cfgcenter_namespaces: 'apps.yaml,props.yaml,server.yaml',
      cfgcenter_tagname: 'yaml',
    };
  }

  // The platform section for the fake platform `p`: its center, the service's name and
  // password, and the given extra keys.
  static section(p, extra = '') {
    return `ip: 127.0.0.1, port: ${p.centerPort}, name: kovo-e2e, password: e2e-pass, ` +
           `version: 1${extra ? ', ' + extra : ''}`;
  }

  // A kovoserver on `env`, listening for RPC on a free port (`server.port`).
  async server(env, name) {
    const port = await h.freePort();
    const cwd = h.tempDir('kovo-e2e-run-');
    const s = new h.Proc(name, this.bins.server, ['-port', String(port)], { cwd, env });
    s.port = port;
    this.servers.push(s);
    return s;
  }

  client(s) {
    return h.client(s.port, h.signedPrefix(kApp, kKey));
  }

  // Ends every process, drops the database and the working files.
  async stop() {
    for (const s of this.servers) s.signal('SIGKILL');
    for (const f of this.fakes) f.signal('SIGTERM');
    await Promise.all([...this.servers, ...this.fakes].map((p) => p.waitExit().catch(() => {})));
    try {
      h.mysqlRun(this.mysql, `DROP DATABASE IF EXISTS ${this.mysqlDb}`);
    } catch {
      // the database server may be gone already
    }
    fs.rmSync(this.work, { recursive: true, force: true });
  }
}

module.exports = { PlatformStack, tableHex };
