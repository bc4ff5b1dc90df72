// The run request: output streamed line by line, exit statuses, the time
// limit, and runs that outlive their page.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import {
  clientFrame, compileOn, connect, parseServerFrames, rawWebSocket, sharedAgentAndClient, isWindows, runOn, sleep, startAgent,
} from './harness.js';

async function build(client, source) {
  const done = await compileOn(client, source);
  assert.equal(done.json.type, 'compile_success', JSON.stringify(done.json));
}

describe('run', () => {
  const shared = sharedAgentAndClient();
  let agent;
  let client;
  before(() => ({ agent, client } = shared));

  test('lines from both streams, then run_exit last', async () => {
    await build(client, 'out a\nout b');
    client.send({ type: 'run' });
    const raws = [];
    for (let i = 0; i < 3; i++) raws.push((await client.nextRaw()).raw);
    assert.deepEqual(raws, ['{"type":"stdout","data":"a\\n"}', '{"type":"stdout","data":"b\\n"}', '{"type":"run_exit"}']);

    await build(client, 'err e1\nout o1\nerr e2\nexit 3');
    const messages = await runOn(client);
    assert.deepEqual(messages.filter((m) => m.type === 'stderr'), [{ type: 'stderr', data: 'e1\n' }, { type: 'stderr', data: 'e2\n' }]);
    assert.deepEqual(messages.filter((m) => m.type === 'stdout'), [{ type: 'stdout', data: 'o1\n' }]);
    assert.deepEqual(messages.at(-1), { type: 'run_exit', code: 3 });
  });

  test('exit statuses', async () => {
    const cases = [
      ['exit 2', 2],
      ['out x\nexit 0', undefined],
      ['crash', isWindows ? 3221225477 : 139],
    ];
    for (const [source, code] of cases) {
      await build(client, source);
      const messages = await runOn(client);
      assert.deepEqual(messages.at(-1), code === undefined ? { type: 'run_exit' } : { type: 'run_exit', code }, source);
    }
  });

  test('line ends: CR LF, empty lines, a last line without line feed, a trailing lone CR', async () => {
    const cases = [
      ['outraw a\\r\\nb\\n\\r\\n\\nc', ['a\n', 'b\n', '\n', '\n', 'c\n']],
      ['outraw x\\n\\r', ['x\n', '\n']],
      ['outraw y\\r', ['y\n']],
      ['outraw \\r\\r\\n', ['\r\n']],
      ['outraw a\\rb\\n', ['a\rb\n']],
      ['outraw no newline', ['no newline\n']],
      ['outraw ', []],
    ];
    for (const [source, lines] of cases) {
      await build(client, source);
      const messages = await runOn(client);
      assert.deepEqual(messages.slice(0, -1).map((m) => m.data), lines, source);
    }
  });

  test('bytes that need escaping arrive escaped', async () => {
    await build(client, 'out a\\xffb\\x1bc\nout a<b&c>\nout 한글 \\xe2\\x80\\xa8');
    client.send({ type: 'run' });
    assert.equal((await client.nextRaw()).raw, '{"type":"stdout","data":"a\\ufffdb\\u001bc\\n"}');
    const html = await client.nextRaw();
    assert.equal(html.raw, '{"type":"stdout","data":"a\\u003cb\\u0026c\\u003e\\n"}');
    assert.equal(html.json.data, 'a<b&c>\n');
    assert.equal((await client.nextRaw()).raw, '{"type":"stdout","data":"한글 \\u2028\\n"}');
    assert.deepEqual(await client.next(), { type: 'run_exit' });
  });

  test('a line of 65535 bytes is one message; a longer one comes in pieces and the stream flows on', async () => {
    await build(client, 'outrep 65535 a\nout \nerrrep 70000 b\nerr \noutraw x\noutrep 30000 가\nout \nout after');
    const messages = await runOn(client);
    const out = messages.filter((m) => m.type === 'stdout').map((m) => m.data);
    const err = messages.filter((m) => m.type === 'stderr').map((m) => m.data);
    assert.deepEqual(out.map((d) => d.length), [65536, ...out.slice(1).map((d) => d.length)]);
    assert.equal(out[0], 'a'.repeat(65535) + '\n');
    assert.deepEqual(err, ['b'.repeat(65535) + '\n', 'b'.repeat(4465) + '\n']);
    // 'x' then 90000 bytes of three-byte letters: cut before the letter that would straddle the limit.
    const pieces = out.slice(1, -1);
    for (const piece of pieces) assert.ok(Buffer.byteLength(piece) <= 65536);
    assert.equal(pieces.map((p) => p.slice(0, -1)).join(''), 'x' + '가'.repeat(30000));
    assert.equal(Buffer.byteLength(pieces[0]), 65533 + 1);
    assert.equal(out.at(-1), 'after\n');
    assert.deepEqual(messages.at(-1), { type: 'run_exit' });
  });

  test('two runs at once each end with their own run_exit, neither holding the other\'s output', async () => {
    // The second run starts a second after the first program has said it
    // runs, so the first ends a second before the second: had the second
    // program inherited the first one's pipes, the first run_exit would wait
    // for the second program, after its "done". Ordered by events, not by a
    // clock that a busy machine stretches.
    await build(client, 'out start\nsleep 2000\nout done');
    client.send({ type: 'run' });
    assert.deepEqual(await client.next(60000), { type: 'stdout', data: 'start\n' });
    await sleep(1000);
    client.send({ type: 'run' });
    client.send({ type: 'ping' });
    let exits = 0;
    const messages = await client.until((m) => m.type === 'run_exit' && ++exits === 2, 60000);
    const pong = messages.findIndex((m) => m.type === 'pong');
    const lastDone = messages.findLastIndex((m) => m.data === 'done\n');
    assert.ok(pong >= 0 && pong < lastDone, 'the loop reads on while programs run: ' + JSON.stringify(messages));
    assert.deepEqual(messages.filter((m) => m.type !== 'pong' && m.data !== 'start\n'), [
      { type: 'stdout', data: 'done\n' }, { type: 'run_exit' },
      { type: 'stdout', data: 'done\n' }, { type: 'run_exit' },
    ]);
  });

  test('the program runs in the agent\'s current directory', async () => {
    await build(client, 'cwd');
    const messages = await runOn(client);
    const reported = messages[0].data.trim();
    if (isWindows) assert.ok(reported.toLowerCase().endsWith('\\cwd'), reported);
    else assert.equal(reported, fs.realpathSync(agent.cwd));
  });
});

describe('runs that last', () => {
  let agent;
  before(async () => { agent = await startAgent(); });
  after(async () => { await agent.stop(); });

  test('a run outlives its page', async () => {
    const page = await connect();
    await build(page, 'out started\nsleep 1500\nout late');
    page.send({ type: 'run' });
    // Its first line says the program runs, however long its start took.
    assert.deepEqual(await page.next(60000), { type: 'stdout', data: 'started\n' });
    page.close();
    // The program goes on: the next compile cannot replace it on Windows,
    // and on Linux we can see it.
    if (!isWindows) {
      const running = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).some((p) => {
        try { return fs.readlinkSync(`/proc/${p}/exe`).endsWith('playground.exe'); } catch { return false; }
      });
      assert.ok(running, 'the program still runs after its page has gone');
    }
    await sleep(1800);
    const other = await connect();
    other.send({ type: 'ping' });
    assert.deepEqual(await other.next(), { type: 'pong' });
    other.close();
  });

  test('the time limit ends a program, and a helper holding the output past it makes the status -1', async () => {
    const client = await connect();
    const plan = [
      // Ended by the limit at 30 s: status 1, its output up to then delivered.
      { source: 'out before\nerr also\nspin', first: 'before\n', exit: { type: 'run_exit', code: 1 }, ms: [29000, 34000] },
      // Ends at once with status 0, but its helper holds the output past the limit.
      { source: 'holdpipes 33000\nout parent done', first: 'parent done\n', exit: { type: 'run_exit', code: -1 }, ms: [32000, 40000] },
      // The helper holds the output 1.5 s: run_exit waits for it.
      { source: 'holdpipes 1500\nout waits for the helper', first: 'waits for the helper\n', exit: { type: 'run_exit' }, ms: [1400, 10000] },
    ];
    const received = [];
    const claimed = new Set();
    // The first message not yet claimed that matches, waiting for it if need be.
    const waitFor = async (predicate) => {
      for (;;) {
        const found = received.find((r) => !claimed.has(r) && predicate(r));
        if (found) { claimed.add(found); return found; }
        received.push({ message: await client.next(60000), at: Date.now() });
      }
    };
    // A running program cannot be replaced on Windows, so there the runs go one by one;
    // elsewhere they overlap, each started once the previous one has printed.
    for (const run of plan) {
      client.send({ type: 'compile', code: run.source });
      const built = await waitFor((r) => r.message.type.startsWith('compile_') && r.message.type !== 'compile_start');
      assert.equal(built.message.type, 'compile_success', JSON.stringify(built.message));
      run.sent = Date.now();
      client.send({ type: 'run' });
      await waitFor((r) => r.message.data === run.first);
      if (isWindows) run.exited = await waitFor((r) => r.message.type === 'run_exit');
    }
    if (!isWindows) {
      // In order of their ends: the 1.5 s helper, the limit, the 33 s helper.
      for (const run of [plan[2], plan[0], plan[1]]) {
        run.exited = await waitFor((r) => r.message.type === 'run_exit');
      }
    }
    for (const run of plan) {
      assert.deepEqual(run.exited.message, run.exit, run.source);
      const ms = run.exited.at - run.sent;
      assert.ok(ms >= run.ms[0] && ms <= run.ms[1], `${run.source}: run_exit after ${ms} ms`);
    }
    assert.ok(received.some((r) => r.message.data === 'also\n'));
    client.close();
  });

  test('a page that reads slowly past the limit still gets the program\'s own status', async () => {
    // The page stops reading, and a flood of pongs fills the connection:
    // the agent's socket takes no more, and the agent writing to it is
    // stuck (Wine answers the pings slowly: the program waits 20 s for
    // that). The program then prints two lines whose messages together
    // pass the connection's queue bound, and a last line after a pause,
    // which waits for room in the queue; and it ends. When its limit comes
    // its output is still waiting for the page, but nothing holds its
    // pipes: its status 0 stands. The page reads again a few seconds after
    // the limit (a start under Wine takes a while).
    const page = await rawWebSocket();
    const messages = (from) => parseServerFrames(page.frames).slice(from).map((f) => JSON.parse(f.payload.toString('utf8')));
    const long = '\x01'.repeat(60000) + '\n';  // each byte is escaped as \u0001: six bytes of message
    const source = 'sleep 20000\noutrep 60000 \\x01\nout \noutrep 60000 \\x01\nout \nsleep 500\nout tail\nerr e\nexit 0';
    page.send(clientFrame(1, JSON.stringify({ type: 'compile', code: source })));
    await page.waitFrames(2, 60000);
    const built = messages(0);
    assert.equal(built[1]?.type, 'compile_success', JSON.stringify(built));
    page.socket.pause();
    const sent = Date.now();
    const pings = 400000;
    page.send(Buffer.concat([clientFrame(1, '{"type":"run"}'), ...Array(pings).fill(clientFrame(1, '{"type":"ping"}'))]));
    await sleep(36000 - (Date.now() - sent));
    page.socket.resume();
    const end = Date.now() + 60000;
    let got = [];
    const pongs = () => got.filter((m) => m.type === 'pong').length;
    while (Date.now() < end && !(got.some((m) => m.type === 'run_exit') && pongs() === pings)) {
      await sleep(200);
      got = messages(2);
    }
    const run = got.filter((m) => m.type !== 'pong');
    assert.deepEqual(run.at(-1), { type: 'run_exit' }, `${pongs()} pongs`);
    assert.deepEqual(run.filter((m) => m.type === 'stdout').map((m) => m.data), [long, long, 'tail\n']);
    assert.deepEqual(run.filter((m) => m.type === 'stderr'), [{ type: 'stderr', data: 'e\n' }]);
    page.socket.destroy();
  });
});
