// The fake platform's control port from a whole-process test (tools/fakeplatform/README.md has
// the JSON API). Start the program with '-control-port', '0' through harness.js as usual, then:
//
//   const { PlatformControl } = require('./fakeplatform_control');
//   const control = await PlatformControl.of(platformProc);     // reads "control on ..." of stdout
//   await control.addUser({ id: 20001, nick: 'dora', props: { 14: 500 }, room: 0 });
//   await control.setUser(20001, { room: 42 });
//   await control.offline(20001);
//   await control.script({ request: '/user/opdata', result: 4 });
//   const ops = await control.journal({ request: '/user/opdata', UserID: 20001 });
//   const two = await control.waitJournal({ request: '/user/getinfo' }, 2);  // waits, bounded
//   await control.clearJournal();
//
// Every method resolves with the parsed JSON answer and rejects with the control port's error
// text for an answer other than 200. Journal entries: { seq, link, id, request, fields }, the
// fields as texts (numbers in decimal).
'use strict';
const http = require('node:http');

const kWait = 15000;  // the default bound of a journal wait, in milliseconds

class PlatformControl {
  constructor(port, host = '127.0.0.1') {
    this.port = port;
    this.host = host;
  }

  // The control port of a harness Proc of tools/fakeplatform started with -control-port.
  static async of(proc, timeout = kWait) {
    const m = await proc.waitForStdout(/^control on 127\.0\.0\.1:(\d+)$/, timeout);
    return new PlatformControl(Number(m[1]));
  }

  request(method, path, body) {
    const data = body === undefined ? undefined : JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const req = http.request({
        host: this.host,
        port: this.port,
        method,
        path,
        agent: false,  // no kept-alive sockets left to hold the test process open
        headers: data === undefined ? {} : {
          'Content-Type': 'application/json',
          'Content-Length': Buffer.byteLength(data),
        },
      }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let parsed;
          try {
            parsed = JSON.parse(text);
          } catch {
            reject(new Error(`fakeplatform control ${method} ${path}: not JSON: ${text}`));
            return;
          }
          if (res.statusCode !== 200) {
            reject(new Error(`fakeplatform control ${method} ${path}: ${res.statusCode} ` +
                             `${parsed && parsed.error}`));
            return;
          }
          resolve(parsed);
        });
        res.on('error', reject);
      });
      req.on('error', reject);
      if (data !== undefined) req.write(data);
      req.end();
    });
  }

  // Brings `user` online ({ id, session, hall, nick, props, room }; only id is required), or
  // replaces the online user of that id whole.
  addUser(user) { return this.request('POST', '/users', user); }
  // Changes the given fields of an online user.
  setUser(id, fields) { return this.request('PATCH', `/users/${id}`, fields); }
  // Takes a user offline: resolves { offline: true }, or { offline: false } when it was not online.
  offline(id) { return this.request('DELETE', `/users/${id}`); }
  users() { return this.request('GET', '/users'); }
  user(id) { return this.request('GET', `/users/${id}`); }

  // Sets the fault script of one request: { request: '/user/opdata', fault: 'late', delay_ms, ... }.
  script(s) { return this.request('POST', '/scripts', s); }
  // Clears the script of `request`, or every script without one.
  clearScripts(request) {
    return this.request('DELETE', request === undefined ? '/scripts'
                                                         : `/scripts/${encodeURIComponent(request)}`);
  }
  // Lets `n` held replies go.
  release(n = 1) { return this.request('POST', '/release', { n }); }

  // The journal entries matching `filter`: { request: name or id, <field>: value, ... }, values
  // compared as texts. With min, waits until that many match, up to waitMs.
  journal(filter = {}, { min, waitMs } = {}) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(filter)) q.append(k, String(v));
    if (min !== undefined) q.append('min', String(min));
    if (waitMs !== undefined) q.append('wait_ms', String(Math.min(waitMs, 60000)));
    const text = q.toString();
    return this.request('GET', text ? `/journal?${text}` : '/journal');
  }
  // Waits (up to `timeout` ms) until at least `n` entries match `filter` and resolves with them;
  // rejects with the entries there are when they do not come in time.
  async waitJournal(filter, n, timeout = kWait) {
    const got = await this.journal(filter, { min: n, waitMs: timeout });
    if (got.length < n) {
      throw new Error(`fakeplatform journal: ${got.length} of ${n} entries matching ` +
                      `${JSON.stringify(filter)} within ${timeout} ms: ${JSON.stringify(got)}`);
    }
    return got;
  }
  clearJournal() { return this.request('DELETE', '/journal'); }
}

// Starts tools/fakeplatform with its center and control port on free ports and waits until it is
// ready: { platform, platformPort, control }.
async function startFakePlatform(bin) {
  const h = require('./harness');
  const platform = new h.Proc('fakeplatform', bin, ['-center-port', '0', '-control-port', '0']);
  const platformPort = Number((await platform.waitForStdout(/^center on 127\.0\.0\.1:(\d+)$/))[1]);
  const control = await PlatformControl.of(platform);
  await platform.waitForStdout(/^ready$/);
  return { platform, platformPort, control };
}

module.exports = { PlatformControl, startFakePlatform };
