// Soak: the built agent under many connections, many compiles and runs,
// pages that vanish at bad moments, a page that stops reading while its
// program floods, a 100 MB request, deep nesting and protocol violations.
// Afterwards it must hold what it held before (descriptors or handles,
// threads, child processes), and every message of every well-behaved
// connection must be accounted for.
//
// AGENT_BIN, FIXTURES_DIR, AGENT_EMULATOR as for the black-box tests. Under
// Wine (AGENT_EMULATOR=wine) a smaller soak runs and CENSUS_EXE must name
// the built process-census.exe. SOAK_REPORT: a file for the figures (JSON).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import { after, before, describe, test } from 'node:test';
import {
  agentPort, clientFrame, compileOn, connect, emulator, parseServerFrames, rawExchange, rawWebSocket, sleep, startAgent,
  upgradeRequest,
} from '../blackbox/harness.js';
import { census, countsGrown, processesUnder } from './census.js';

const underWine = emulator === 'wine';
const censusExe = process.env.CENSUS_EXE;
if (underWine && !censusExe) throw new Error('set CENSUS_EXE to the built process-census.exe');

// The smaller soak under Wine, where every process start costs far more,
// and so does the peer check: Wine finds the process of each row of the TCP
// table by reading the open files of every Windows process, so one check
// costs rows times descriptors, and n connections at once cost about n³
// (100 at once took 163 s on a loaded two-core machine).
const size = underWine
  ? { churn: 40, churnAtOnce: 10, pages: 5, compilesEach: 10, runsEach: 2, vanishEach: 3, stallMs: 8000, bigRequest: 10e6 }
  : { churn: 1000, churnAtOnce: 25, pages: 20, compilesEach: 25, runsEach: 5, vanishEach: 20, stallMs: 33000, bigRequest: 100e6 };

const report = { platform: underWine ? 'windows-under-wine' : 'linux', size };

// Every page compiles the same source, so that whichever build a run starts
// (the workspace is shared by all connections) it prints the same.
const SHARED_SOURCE = 'out hello\nerr world\nlines 50 L\nexit 3';
const EXPECTED_STDOUT = ['hello\n', ...Array.from({ length: 50 }, (_, i) => `L${i + 1}\n`)];

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function latencySummary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const round = (x) => Math.round(x * 100) / 100;
  return { count: sorted.length, minMs: round(sorted[0]), medianMs: round(percentile(sorted, 50)), p99Ms: round(percentile(sorted, 99)), maxMs: round(sorted.at(-1)) };
}

// One ping on a client that expects nothing else; returns its round trip in ms.
async function timedPing(client) {
  const start = performance.now();
  client.send({ type: 'ping' });
  const reply = await client.nextRaw(10000);
  assert.equal(reply.raw, '{"type":"pong"}');
  return performance.now() - start;
}

// Pings on each client in turn until durationMs has passed.
async function measurePings(clients, durationMs, intervalMs = 50) {
  const samples = [];
  const end = Date.now() + durationMs;
  while (Date.now() < end) {
    for (const c of clients) samples.push(await timedPing(c));
    await sleep(intervalMs);
  }
  return samples;
}

// On Windows a run whose program has gone (another page's compile deleted
// it) is followed by a Korean line on what to do, sent by that run after its
// start failure. It belongs to no later request, and it may come after
// whatever the page reads next; the shared source never prints it.
function isStartHint(m) {
  return m.json.type === 'stderr' && /^실행할 파일이 없습니다\. /.test(m.json.data);
}

// A page that passes over those lines wherever they arrive.
function skippingStartHints(client) {
  const nextRaw = client.nextRaw;
  client.nextRaw = async (timeoutMs) => {
    for (;;) {
      const m = await nextRaw(timeoutMs);
      if (!isStartHint(m)) return m;
    }
  };
  return client;
}

// Nothing is left unread on a well-behaved connection: a last ping is
// answered by the very next message.
async function expectDrained(client) {
  await timedPing(client);
  const left = client.queue.filter((m) => !isStartHint(m));
  assert.equal(left.length, 0, 'messages left unaccounted: ' + left.map((m) => m.raw).join(' '));
}

async function poll(check, timeoutMs, intervalMs = 250) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const result = await check();
    if (result.done || Date.now() > end) return result;
    await sleep(intervalMs);
  }
}

async function inBatches(count, batchSize, work) {
  for (let i = 0; i < count; i += batchSize) {
    await Promise.all(Array.from({ length: Math.min(batchSize, count - i) }, (_, k) => work(i + k)));
  }
}

// One compile and, if it built, one run of the shared source; every message
// is sorted into the tally, and anything else fails the test.
async function compileAndRun(client, tally) {
  const done = await compileOn(client, SHARED_SOURCE);
  if (done.json.type === 'compile_error') {
    // Another page's compile removed or was still writing the shared executable.
    tally.compileErrors++;
    return;
  }
  assert.equal(done.json.type, 'compile_success', done.raw);
  tally.compiled++;
  client.send({ type: 'run' });
  const stdout = [];
  const stderr = [];
  for (;;) {
    const m = await client.next(60000);
    if (m.type === 'stdout') {
      stdout.push(m.data);
    } else if (m.type === 'stderr') {
      // A run that cannot start says why in one stderr message and sends no run_exit.
      if (stdout.length === 0 && stderr.length === 0 && m.data.startsWith('start ')) {
        tally.startFailures++;
        return;
      }
      stderr.push(m.data);
    } else if (m.type === 'run_exit') {
      if (m.code === 3) {
        assert.deepEqual(stdout, EXPECTED_STDOUT);
        assert.deepEqual(stderr, ['world\n']);
        tally.completeRuns++;
      } else {
        // A program started while another page's compile was writing it.
        const code = m.code ?? 0;
        tally.otherExits[code] = (tally.otherExits[code] ?? 0) + 1;
        tally.otherSamples[code] ??= { stdoutLines: stdout.length, lastStdout: stdout.at(-1), stderr: stderr.slice(0, 2) };
      }
      return;
    } else {
      assert.fail('unexpected message during a run: ' + JSON.stringify(m));
    }
  }
}

// A WebSocket on a plain socket, for a page that stops reading.
async function rawPage() {
  const socket = net.connect(agentPort(), '127.0.0.1');
  const page = { socket, bytes: Buffer.alloc(0), upgraded: false };
  socket.on('data', (d) => { page.bytes = Buffer.concat([page.bytes, d]); });
  socket.on('error', () => {});
  // A connection that fails emits close, not connect: that must end the wait too.
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('close', () => reject(new Error('the raw page could not connect')));
  });
  socket.write(upgradeRequest());
  await poll(() => ({ done: page.bytes.includes('\r\n\r\n') }), 10000, 10);
  page.bytes = page.bytes.subarray(page.bytes.indexOf('\r\n\r\n') + 4);
  page.messages = () => parseServerFrames(page.bytes).map((f) => JSON.parse(f.payload.toString('utf8')));
  return page;
}

describe('soak', { timeout: 15 * 60 * 1000 }, () => {
  let agent;
  let before_;
  const well = [];  // well-behaved connections that stay open across phases

  before(async () => {
    agent = await startAgent();
    // The counts to compare with are taken once the agent has settled after
    // its start.
    await sleep(1000);
    before_ = census(agent, { censusExe });
    report.before = before_;
  });

  after(async () => {
    for (const c of well) c.close();
    await agent?.stop();
    if (process.env.SOAK_REPORT) fs.writeFileSync(process.env.SOAK_REPORT, JSON.stringify(report, null, 2) + '\n');
    console.log('soak figures: ' + JSON.stringify(report));
  });

  test(`${size.churn} connections open at once, then ${size.churn} more opened and closed in turn`, async () => {
    const all = await Promise.all(Array.from({ length: size.churn }, () => connect()));
    await Promise.all(all.map((client) => timedPing(client)));
    const allOpen = census(agent, { censusExe });
    all.forEach((client, i) => (i % 3 === 0 ? client.socket.terminate() : client.close()));

    let pongs = 0;
    await inBatches(size.churn, size.churnAtOnce, async (i) => {
      const client = await connect();
      await timedPing(client);
      pongs++;
      // Every third page leaves without a closing handshake.
      if (i % 3 === 0) client.socket.terminate(); else client.close();
    });
    assert.equal(pongs, size.churn);
    report.churn = { atOnce: size.churn, whileAllOpen: allOpen, inTurn: size.churn, pongs };
  });

  test(`${size.pages * size.compilesEach} compiles and runs across ${size.pages} connections`, async () => {
    const tally = { compiled: 0, compileErrors: 0, completeRuns: 0, startFailures: 0, otherExits: {}, otherSamples: {} };
    const pages = await Promise.all(Array.from({ length: size.pages }, async () => skippingStartHints(await connect())));
    const watcher = await connect();
    well.push(watcher);
    let watching = true;
    const latencies = [];
    const watching_ = (async () => {
      while (watching) {
        latencies.push(await timedPing(watcher));
        await sleep(100);
      }
    })();
    await Promise.all(pages.map(async (page) => {
      for (let i = 0; i < size.compilesEach; i++) await compileAndRun(page, tally);
      await expectDrained(page);
      page.close();
    }));
    watching = false;
    await watching_;
    // How many runs complete depends on how the compiles fall together;
    // the next test checks complete runs without that.
    assert.equal(tally.compiled + tally.compileErrors, size.pages * size.compilesEach);
    report.compileAndRun = { ...tally, pingWhileBusy: latencySummary(latencies) };
  });

  test(`runs at once on ${size.pages} connections, nothing compiling meanwhile: every line arrives`, async () => {
    // With no compile replacing the executable under them, every run must
    // deliver its whole output and its exit status.
    const pages = [];
    for (let i = 0; i < size.pages; i++) {
      const page = await connect();
      const built = await compileOn(page, SHARED_SOURCE);
      assert.equal(built.json.type, 'compile_success', built.raw);
      pages.push(page);
    }
    const tally = { compiled: 0, compileErrors: 0, completeRuns: 0, startFailures: 0, otherExits: {}, otherSamples: {} };
    await Promise.all(pages.map(async (page) => {
      // Two runs at a time on each connection: their messages interleave.
      for (let i = 0; i < size.runsEach; i++) {
        page.send({ type: 'run' });
        page.send({ type: 'run' });
        const messages = await page.until((() => { let exits = 0; return (m) => m.type === 'run_exit' && ++exits === 2; })(), 60000);
        assert.deepEqual(messages.filter((m) => m.type === 'run_exit'), [{ type: 'run_exit', code: 3 }, { type: 'run_exit', code: 3 }]);
        const stdout = messages.filter((m) => m.type === 'stdout').map((m) => m.data);
        // Each run's lines keep their order; the two runs' lines may mix.
        assert.deepEqual([...stdout].sort(), [...EXPECTED_STDOUT, ...EXPECTED_STDOUT].sort());
        assert.deepEqual(messages.filter((m) => m.type === 'stderr'), [{ type: 'stderr', data: 'world\n' }, { type: 'stderr', data: 'world\n' }]);
        assert.equal(messages.length, 2 * (EXPECTED_STDOUT.length + 2));
        tally.completeRuns += 2;
      }
      await expectDrained(page);
      page.close();
    }));
    assert.equal(tally.completeRuns, size.pages * size.runsEach * 2);
    report.concurrentRuns = { runs: tally.completeRuns, linesEach: EXPECTED_STDOUT.length + 1 };
  });

  test('pages that vanish mid-compile, mid-run and mid-frame', async () => {
    for (let i = 0; i < size.vanishEach; i++) {
      // Mid-compile: gone right after compile_start; the compile runs to its end.
      const compiling = await connect();
      compiling.send({ type: 'compile', code: '@sleep 300\nout x' });
      assert.equal((await compiling.next(30000)).type, 'compile_start');
      compiling.socket.terminate();

      // Mid-run: gone after the first line of a program that goes on for a while.
      const running = await connect();
      const built = await compileOn(running, 'out first\nsleep 1500\nout second');
      if (built.json.type === 'compile_success') {
        running.send({ type: 'run' });
        const m = await running.next(30000);
        assert.ok(m.type === 'stdout' || m.type === 'stderr', JSON.stringify(m));
      }
      running.socket.terminate();

      // Mid-frame: a header and part of the payload, then nothing more, the
      // socket either reset or left half-closed.
      const raw = await rawWebSocket();
      const frame = clientFrame(1, JSON.stringify({ type: 'compile', code: 'out never' }));
      raw.send(frame.subarray(0, i % 2 === 0 ? 3 : 12));
      await sleep(20);
      if (i % 2 === 0) raw.socket.destroy(); else raw.socket.end();
    }
    // The connections that stayed are not disturbed.
    await expectDrained(well[0]);
  });

  test('a page that stops reading while its program floods output', async () => {
    // On Windows a program still running from the shared executable keeps
    // the compiler from replacing it: let those of the pages that left end.
    await poll(() => ({ done: census(agent, { censusExe }).children === 0 }), 30000);
    const page = await rawPage();
    try {
      await stallAndRelease(page);
    } finally {
      page.socket.destroy();
    }
  });

  async function stallAndRelease(page) {
    page.socket.write(clientFrame(1, JSON.stringify({ type: 'compile', code: 'lines 3000000 flood' })));
    const built = await poll(() => ({ done: page.messages().some((m) => m.type.startsWith('compile_') && m.type !== 'compile_start') }), 60000, 20);
    assert.ok(built.done, 'no compile result');
    assert.ok(page.messages().some((m) => m.type === 'compile_success'), JSON.stringify(page.messages()));
    page.socket.write(clientFrame(1, '{"type":"run"}'));
    await poll(() => ({ done: page.messages().some((m) => m.type === 'stdout') }), 30000, 5);
    page.socket.pause();  // reads nothing more: the agent's send blocks once the buffers are full

    const others = await Promise.all(Array.from({ length: 5 }, () => connect()));
    const latencies = await measurePings(others, size.stallMs);
    for (const c of others) c.close();
    await sleep(1000);
    const stalled = census(agent, { censusExe });

    // The page finally goes: the blocked send fails, the rest of the output
    // is read and dropped, and the run's threads end.
    const closedAt = Date.now();
    page.socket.destroy();
    // Released: the program has been reaped, no thread is stuck in a send
    // and (Linux) only the watcher page of the earlier test holds a socket.
    // Finished threads may wait a while for new work, so their number says
    // nothing yet; the last test sees them go.
    const released = await poll(() => {
      const now = census(agent, { censusExe });
      const done = now.children === 0 && (underWine || (now.threadsInSend === 0 && now.fds === before_.fds + well.length));
      return { done, now };
    }, 60000);
    report.stalledPage = {
      stallMs: size.stallMs,
      pingOnOtherConnections: latencySummary(latencies),
      whileStalled: stalled,
      afterPageClosed: released.now,
      releasedWithinMs: Date.now() - closedAt,
    };
    assert.ok(released.done, 'the run of the stalled page still holds threads or a child: ' + JSON.stringify(released.now));
  }

  test(`a ${size.bigRequest / 1e6} MB compile request`, async () => {
    const line = '#' + 'x'.repeat(98) + '\n';
    const code = line.repeat(Math.floor(size.bigRequest / line.length)) + 'out big';
    const page = await connect();
    const started = Date.now();
    page.send({ type: 'compile', code });
    assert.equal((await page.next(120000)).type, 'compile_start');
    // Another page is answered while this one compiles.
    const pingMs = await timedPing(well[0]);
    const done = await page.next(300000);
    assert.equal(done.type, 'compile_success', JSON.stringify(done).slice(0, 300));
    page.send({ type: 'run' });
    assert.deepEqual(await page.until((m) => m.type === 'run_exit', 120000), [{ type: 'stdout', data: 'big\n' }, { type: 'run_exit' }]);
    await expectDrained(page);
    page.close();
    report.bigRequest = { bytes: code.length, compiledAndRanInMs: Date.now() - started, pingMeanwhileMs: Math.round(pingMs * 100) / 100 };
  });

  test('10000 levels of nesting are read, deeper ones dropped', async () => {
    const page = await connect();
    const nested = (levels) => '{"type":"ping","x":' + '['.repeat(levels - 1) + ']'.repeat(levels - 1) + '}';
    page.send(nested(10000));
    assert.equal((await page.nextRaw()).raw, '{"type":"pong"}');
    page.send(nested(10001));
    page.send(nested(1000000));
    await expectDrained(page);
    page.close();
  });

  test('protocol violations end that connection only', async () => {
    const broken = [
      clientFrame(1, 'plain', { masked: false }),
      clientFrame(1, 'r', { rsv: 4 }),
      clientFrame(3, 'unknown opcode'),
      clientFrame(9, 'x'.repeat(126)),
      clientFrame(9, 'p', { fin: false }),
      clientFrame(0, 'orphan continuation'),
      Buffer.concat([clientFrame(1, 'a', { fin: false }), clientFrame(1, 'b')]),
      clientFrame(8, Buffer.from([0x03, 0xed])),  // close code 1005 may not be sent
      clientFrame(8, Buffer.from([0x03])),
      Buffer.from([0x81, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4]),  // length with the top bit set
    ];
    for (const bytes of broken) {
      const raw = await rawWebSocket();
      raw.send(bytes);
      const frames = await raw.waitFrames(1);
      assert.equal(frames.length, 1, 'no close for ' + bytes.toString('hex'));
      assert.equal(frames[0].opcode, 8);
      assert.equal(frames[0].payload.readUInt16BE(0), 1002);
      assert.ok(await raw.waitEnd(), 'connection left open after ' + bytes.toString('hex'));
    }
    // A frame that announces far more than it sends, then the page leaves.
    const raw = await rawWebSocket();
    raw.send(Buffer.from([0x81, 0xff, 0x40, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5]));
    await sleep(50);
    raw.socket.destroy();

    const http = [
      ['GET / HTTP/1.1\r\nHost: x\r\n\r\n', /^HTTP\/1\.1 400 /],
      ['BOGUS\r\n\r\n', /^HTTP\/1\.1 400 /],
      ['GET / HTTP/1.1\r\nHost: x\r\nX-Big: ' + 'a'.repeat(1100 * 1024) + '\r\n\r\n', /^HTTP\/1\.1 431 /],
      [upgradeRequest({ Origin: 'http://evil.example' }), /^HTTP\/1\.1 403 /],
      [upgradeRequest({}, { method: 'POST' }), /^HTTP\/1\.1 405 /],
      [upgradeRequest() + 'early', /^$/],
    ];
    for (const [request, expected] of http) {
      const { text } = await rawExchange(request, 5000);
      assert.match(text, expected, request.slice(0, 60));
    }
    // Messages that are not requests are passed over; the connection stays.
    const page = await connect();
    for (const m of ['not json', '[1,2]', '{"type":5}', '{"type":"ping"} x', '"ping"', '{"type":"ping"']) page.send(m);
    page.socket.send(Buffer.from('{"type":"stop"}'), { binary: true });
    await expectDrained(page);
    page.close();
  });

  test('nothing leaked: descriptors, threads, child processes', async () => {
    await expectDrained(well[0]);
    for (const c of well.splice(0)) c.close();
    // Programs of pages that left may still be running; they end within
    // their own time (at most the 30 s limit). Threads whose work is done
    // wait up to 30 s for more before they end.
    const slack = underWine ? { handles: 2 } : {};
    const settled = await poll(() => {
      const now = census(agent, { censusExe });
      return { done: countsGrown(before_, now, slack).length === 0, now };
    }, 75000, 500);
    report.after = settled.now;
    assert.deepEqual(countsGrown(before_, settled.now, slack), [], `before ${JSON.stringify(before_)}, after ${JSON.stringify(settled.now)}`);
    if (!underWine) {
      const leftovers = processesUnder(agent.root).filter((p) => p.pid !== agent.child.pid);
      assert.deepEqual(leftovers, [], 'processes of ours still running');
    }
  });
});
