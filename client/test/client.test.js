// The client module against the mock agent: compiles and runs with and
// without hello, typed errors, waiting and cancelling, interactive runs,
// batched output, and the agent's version.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';

import { AgentError, AgentRun, versionAtLeast } from '../paro-agent-client.js';
import { startMockAgent, VERSION } from '../mock-agent.js';
import { linesOf, makeClient, nextEvent, state } from './helpers.js';

const clients = [];
const agents = [];
after(async () => {
  for (const c of clients) c.close();
  for (const a of agents) await a.close();
});

async function connectedPair(agentOptions = {}, clientOptions = {}) {
  const agent = await startMockAgent({ port: 0, ...agentOptions });
  agents.push(agent);
  const client = makeClient(agent.url, clientOptions);
  clients.push(client);
  client.connect();
  await client.whenConnected();
  return { agent, client };
}

const rejectsWith = (promise, code) => assert.rejects(promise, (e) => e instanceof AgentError && e.code === code);
const endOf = async (run) => {
  const { reason, code } = await run.done;
  return { reason, code };
};

for (const hello of [true, false]) {
  describe(hello ? 'with an agent that answers hello' : 'with an agent from before hello', () => {
    let client;
    test('connects and learns what the agent offers', async () => {
      ({ client } = await connectedPair({ hello, timeLimitMs: 300 }));
      if (hello) {
        assert.equal(client.version, VERSION);
        assert.deepEqual([...client.capabilities], ['stop', 'exit_reason', 'start_exit', 'stdin', 'own_build', 'batch']);
      } else {
        assert.equal(client.version, null);
        assert.equal(client.canStop, false);
      }
    });

    test('a run before any compile ends as no_build', async () => {
      const run = await client.run();
      const lines = linesOf(run);
      const end = await run.done;
      assert.equal(end.reason, 'no_build');
      assert.equal(end.detail, '컴파일된 파일이 없습니다\n');
      assert.deepEqual(lines, []);
      assert.equal(client.running, false);
    });

    test('compiles, runs one at a time, and reads a missing code as 0', async () => {
      const build = await client.compile('out 하나\nerr 둘\noutraw 셋\n');
      assert.equal(build.ok, true);
      assert.match(build.message, /^컴파일 성공 \(\d+\.\d\d초\)$/);
      const run = await client.run();
      const lines = linesOf(run);
      await rejectsWith(client.run(), 'Busy');
      assert.deepEqual(await endOf(run), { reason: 'exit', code: 0 });
      assert.deepEqual(lines, ['stdout: 하나', 'stderr: 둘', 'stdout: 셋']);
      await client.compile('exit 7\n');
      assert.equal((await (await client.run()).done).code, 7);
    });

    test('a program whose first line goes to stderr keeps it as output', async () => {
      await client.compile('err 경고\nexit 2\n');
      const run = await client.run();
      const lines = linesOf(run);
      assert.deepEqual(await endOf(run), { reason: 'exit', code: 2 });
      assert.deepEqual(lines, ['stderr: 경고']);
    });

    test('a run after a failed compile ends as start_failed', async () => {
      const failed = await client.compile('bogus\n');
      assert.deepEqual(failed, { ok: false, errors: "playground.파로:1: 알 수 없는 명령 'bogus'\n" });
      const run = await client.run();
      const lines = linesOf(run);
      const end = await run.done;
      assert.equal(end.reason, 'start_failed');
      assert.match(end.detail, /playground\.exe: No such file or directory\n$/);
      assert.equal(end.code, hello ? -1 : null);
      assert.deepEqual(lines, []);
    });

    test(hello ? 'stop ends the run and says so; the time limit says so too' : 'stop says it is not supported', async () => {
      await client.compile('out 시작\nspin\n');
      const run = await client.run();
      await nextEvent(run, 'line');
      if (!hello) {
        await rejectsWith(client.stop(), 'NotSupported');
        await rejectsWith(client.run({ interactive: true }), 'Busy');
        const end = await run.done; // the mock's short time limit
        assert.deepEqual([end.reason, end.code], ['exit', 1]);
        await rejectsWith(client.run({ interactive: true }), 'NotSupported');
        return;
      }
      assert.deepEqual(await client.stop().then(({ reason, code }) => ({ reason, code })), { reason: 'stopped', code: 1 });
      assert.equal(await client.stop(), null);
      const limited = await (await client.run()).done;
      assert.deepEqual([limited.reason, limited.code], ['time_limit', 1]);
    });
  });
}

describe('waiting and cancelling', () => {
  test('the reference\'s example: start, wait for the connection, compile', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const client = makeClient(agent.url);
    clients.push(client);
    await rejectsWith(client.compile('out x\n'), 'NotConnected');
    await client.start();
    await client.whenConnected({ timeoutMs: 60000 });
    assert.equal((await client.compile('out x\n')).ok, true);
  });

  test('whenConnected ends with its timeout or signal, and waits through the learner\'s click', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const client = makeClient(agent.url, { permission: async () => 'prompt' });
    clients.push(client);
    await client.start();
    assert.deepEqual(client.stateDetail, { state: 'idle', needsGesture: true });
    await rejectsWith(client.whenConnected({ timeoutMs: 10 }), 'Timeout');
    const controller = new AbortController();
    const aborted = client.whenConnected({ signal: controller.signal });
    controller.abort(new Error('page left'));
    await assert.rejects(aborted, (e) => e.code === 'Aborted' && e.cause.message === 'page left');
    const waiting = client.whenConnected();
    client.connect(); // the click
    await waiting;
    client.close();
    await rejectsWith(client.whenConnected(), 'Closed');
  });

  test('an abandoned compile\'s late answer is dropped, and nothing runs until a compile succeeds', async () => {
    const { client } = await connectedPair();
    await client.compile('out old\n');
    const controller = new AbortController();
    const first = client.compile('@sleep 300\nbogus\n', { signal: controller.signal });
    controller.abort();
    await rejectsWith(first, 'Aborted');
    await rejectsWith(client.run(), 'NeedsCompile');
    await rejectsWith(client.compile('@sleep 300\nbogus\n', { timeoutMs: 50 }), 'Timeout');
    // Answered after the two abandoned ones: its own answer, not theirs.
    assert.equal((await client.compile('out new\n')).ok, true);
    const run = await client.run();
    const lines = linesOf(run);
    await run.done;
    assert.deepEqual(lines, ['stdout: new']);
  });

  test('aborting a run stops it; on an agent without stop the client lets go of it', async () => {
    const { client } = await connectedPair();
    await client.compile('out 시작\nspin\n');
    let controller = new AbortController();
    let run = await client.run({ signal: controller.signal });
    await nextEvent(run, 'line');
    controller.abort();
    assert.deepEqual(await endOf(run), { reason: 'stopped', code: 1 });

    const old = await connectedPair({ hello: false, timeLimitMs: 5000 });
    await old.client.compile('out 시작\nsleep 500\nout 끝\n');
    controller = new AbortController();
    run = await old.client.run({ signal: controller.signal });
    await nextEvent(run, 'line');
    const stray = nextEvent(old.client, 'strayline');
    controller.abort();
    assert.deepEqual(await endOf(run), { reason: 'abandoned', code: null });
    assert.deepEqual((await stray).detail, { stream: 'stdout', text: '끝\n' });
  });

  test('a run object is made only by the client', () => {
    assert.throws(() => new AgentRun(), TypeError);
  });
});

describe('interactive runs', () => {
  test('what the learner types reaches the program; the end of input too', async () => {
    const { client } = await connectedPair();
    await client.compile('입력 이름\n출력 "안녕, {이름}!"\n입력 나이\n출력 "{나이}살"\n');
    const run = await client.run({ interactive: true });
    const lines = linesOf(run);
    assert.equal(run.write('파로\n'), true);
    await nextEvent(run, 'line');
    run.write('1');
    run.write('0\n');
    assert.deepEqual(await endOf(run), { reason: 'exit', code: 0 });
    assert.deepEqual(lines, ['stdout: 안녕, 파로!', 'stdout: 10살']);
    assert.equal(run.write('늦음\n'), false);
  });

  test('a prompt shows before the answer, as text and then as part of its line', async () => {
    const { client } = await connectedPair();
    await client.compile('outraw 이름: \nstdin\n');
    const run = await client.run({ interactive: true });
    const lines = linesOf(run);
    const outputs = [];
    run.addEventListener('output', (e) => outputs.push(e.detail.text));
    assert.deepEqual((await nextEvent(run, 'output')).detail, { stream: 'stdout', text: '이름: ' });
    assert.deepEqual(lines, []);
    run.write('abc');
    assert.equal(run.end(), true);
    assert.equal(run.end(), false);
    await run.done;
    assert.deepEqual(outputs, ['이름: ', '3\n']);
    assert.deepEqual(lines, ['stdout: 이름: 3']);
  });

  test('a run that is not interactive has no input to write', async () => {
    const { client } = await connectedPair();
    await client.compile('stdin\n');
    const run = await client.run();
    assert.throws(() => run.write('x'), (e) => e.code === 'NotSupported');
    const lines = linesOf(run);
    await run.done;
    assert.deepEqual(lines, ['stdout: 0']);
  });

  test('an agent without stdin: asking for an interactive run is an error, not a run without input', async () => {
    const { client } = await connectedPair({ capabilities: ['stop', 'exit_reason', 'start_exit'] });
    await client.compile('stdin\n');
    assert.equal(client.canInteract, false);
    await rejectsWith(client.run({ interactive: true }), 'NotSupported');
    assert.equal(client.running, false);
  });
});

describe('batched output', () => {
  test('one line event per line, however many lines a message carries', async () => {
    const { client } = await connectedPair();
    await client.compile('lines 5000 줄\n');
    const run = await client.run();
    const lines = linesOf(run);
    let messages = 0;
    run.addEventListener('output', () => messages++);
    await run.done;
    assert.equal(lines.length, 5000);
    assert.deepEqual([lines[0], lines[4999]], ['stdout: 줄1', 'stdout: 줄5000']);
    assert.ok(messages < 100, `${messages} messages`);
  });
});

describe('the agent\'s version', () => {
  test('versions compare part by part as numbers', () => {
    for (const [have, need, ok] of [['1.10.0', '1.2.0', true], ['1.2.0', '1.2.0', true], ['1.1.9', '1.2.0', false],
      ['2', '1.9.9', true], [null, '1.0.0', false]]) {
      assert.equal(versionAtLeast(have, need), ok, `${have} >= ${need}`);
    }
  });

  test('an agent older than the page needs is outdated, and so is one without hello', async () => {
    for (const [hello, version] of [[true, '1.1.0'], [false, null]]) {
      const agent = await startMockAgent({ port: 0, hello, version: '1.1.0' });
      agents.push(agent);
      const client = makeClient(agent.url, { requireVersion: '1.2.0' });
      clients.push(client);
      client.connect();
      const detail = await state(client, 'outdated');
      assert.deepEqual({ ...detail, retryInMs: typeof detail.retryInMs },
        { state: 'outdated', version, required: '1.2.0', retryInMs: 'number' });
      assert.equal(client.connected, false);
    }
    const { client } = await connectedPair({ version: '1.2.0' }, { requireVersion: '1.2.0' });
    assert.equal(client.version, '1.2.0');
  });
});

describe('a Windows agent\'s start failure and its hint', () => {
  test('with hello, both lines are the failure\'s detail, none is the program\'s', async () => {
    const { client } = await connectedPair({ platform: 'windows' });
    const built = await client.compile('out x\n');
    await client.compile('bogus\n');
    const run = await client.run();
    const lines = linesOf(run);
    const end = await run.done;
    assert.equal(end.reason, 'start_failed');
    const [failure, hint] = end.detail.split(/(?<=\n)/);
    assert.equal(failure, `start ${built.exePath}: The system cannot find the file specified.\n`);
    assert.match(hint, /^실행할 파일이 없습니다\. .*\n$/);
    assert.deepEqual(lines, []);
  });
});
