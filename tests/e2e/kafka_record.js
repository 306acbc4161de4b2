// The record that tools/fakekafka writes with -record FILE (one JSON line per message read back:
// topic, partition, offset, timestamp in ms, key when there is one, value), read from a
// whole-process test:
//
//   const { KafkaRecord } = require('./kafka_record');
//   const record = new KafkaRecord(path.join(work, 'kafka.jsonl'));
//   const props = await record.waitFor({ topic: 'prop', value: { userid: 10004 } }, 2);
//   record.records();                      // every whole line so far
//
// A filter is a function of a record, or an object whose members must equal the record's; its
// "value" member, when an object, is matched against the value read as JSON (each of its members
// deep-equal to the value's). Records carry `json`, the value read as JSON, when it reads as one.
// Waits follow the file's growth (file-system events, and a look every 200 ms where those do not
// come) and are bounded; a line still being written is not read until its newline is there.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const kWait = 15000;

function matcher(filter) {
  if (typeof filter === 'function') return filter;
  return (r) => Object.entries(filter).every(([k, want]) => {
    if (k === 'value' && want !== null && typeof want === 'object') {
      if (r.json === undefined || r.json === null || typeof r.json !== 'object') return false;
      return Object.entries(want).every(([vk, vv]) => {
        try {
          assert.deepStrictEqual(r.json[vk], vv);
          return true;
        } catch {
          return false;
        }
      });
    }
    return r[k] === want;
  });
}

class KafkaRecord {
  constructor(file) {
    this.file = file;
  }

  // Every whole line of the file so far (none while it does not exist).
  records() {
    let text;
    try {
      text = fs.readFileSync(this.file, 'utf8');
    } catch (e) {
      if (e.code === 'ENOENT') return [];
      throw e;
    }
    const end = text.lastIndexOf('\n');
    if (end < 0) return [];
    return text.slice(0, end).split('\n').map((line) => {
      const r = JSON.parse(line);
      if (typeof r.value === 'string') {
        try {
          r.json = JSON.parse(r.value);
        } catch {
          // a value that is no JSON stays a text only
        }
      }
      return r;
    });
  }

  // The records matching `filter`.
  find(filter) {
    return this.records().filter(matcher(filter));
  }

  // Resolves with the matching records once there are at least `n` of them; rejects, with what
  // there is, when `timeout` ms pass first.
  waitFor(filter, n = 1, timeout = kWait) {
    const match = matcher(filter);
    return new Promise((resolve, reject) => {
      let watcher = null;
      let timer = null;
      let ticker = null;
      let settled = false;
      const done = (fn, v) => {
        settled = true;
        clearTimeout(timer);
        clearInterval(ticker);
        if (watcher) watcher.close();
        fn(v);
      };
      const check = () => {
        if (settled) return;
        let got;
        try {
          got = this.records().filter(match);
        } catch (e) {
          done(reject, e);
          return;
        }
        if (got.length >= n) done(resolve, got);
      };
      // The watches come first and the first look after them, so that a line written in between
      // is not missed. The directory is watched, so that the file's creation is seen too; the
      // ticker looks again where file-system events do not come (some file systems, a missed
      // event).
      try {
        watcher = fs.watch(path.dirname(this.file), () => check());
        watcher.on('error', () => {});
      } catch {
        watcher = null;
      }
      ticker = setInterval(check, 200);
      timer = setTimeout(() => {
        if (settled) return;
        const all = this.records();
        const got = all.filter(match);
        if (got.length >= n) {
          done(resolve, got);
          return;
        }
        done(reject, new Error(
          `kafka record ${this.file}: ${got.length} of ${n} records matching ` +
          `${typeof filter === 'function' ? filter.toString() : JSON.stringify(filter)} within ` +
          `${timeout} ms; last records: ${JSON.stringify(all.slice(-5))}`));
      }, timeout);
      check();
    });
  }
}

// Starts tools/fakekafka with `topics` (comma-separated), recording into `file`, and waits until it
// is ready: { kafka, kafkaAddr }.
async function startFakeKafka(bin, topics, file) {
  const h = require('./harness');
  const kafka = new h.Proc('fakekafka', bin, ['-topics', topics, '-record', file]);
  const kafkaAddr = (await kafka.waitForStdout(/^bootstrap (\S+)$/))[1];
  await kafka.waitForStdout(/^ready$/);
  return { kafka, kafkaAddr };
}

module.exports = { KafkaRecord, startFakeKafka };
