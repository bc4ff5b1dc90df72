// The client module against the mock agent: compiles and runs with and
// without hello, the connection states and how it retries, the heartbeat.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { WebSocketServer } from 'ws';

import { startMockAgent } from '../mock-agent.js';
import { freePort, linesOf, makeClient, state, stateWhere } from './helpers.js';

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
  await state(client, 'connected');
  return { agent, client };
}

for (const hello of [true, false]) {
  describe(hello ? 'with an agent that answers hello' : 'with an agent from before hello', () => {
    let client;
    test('connects and learns what the agent offers', async () => {
      ({ client } = await connectedPair({ hello, timeLimitMs: 300 }));
      if (hello) {
        assert.equal(client.version, '1.1.0');
        assert.deepEqual([...client.capabilities].sort(), ['exit_reason', 'own_build', 'start_exit', 'stop']);
      } else {
        assert.equal(client.version, null);
        assert.equal(client.canStop, false);
      }
    });

    test('a run before any compile ends as no_build', async () => {
      const run = client.run();
      const lines = linesOf(run);
      const end = await run.done;
      assert.equal(end.reason, 'no_build');
      assert.equal(end.detail, '컴파일된 파일이 없습니다\n');
      assert.deepEqual(lines, []);
      assert.equal(client.running, false);
    });

    test('compiles, runs, and reads a missing code as 0', async () => {
      const build = await client.compile('out 하나\nerr 둘\noutraw 셋\n');
      assert.equal(build.ok, true);
      assert.match(build.message, /^컴파일 성공 \(\d+\.\d\d초\)$/);
      const run = client.run();
      const lines = linesOf(run);
      assert.throws(() => client.run(), /still going/);
      assert.deepEqual(await run.done.then(({ reason, code }) => ({ reason, code })), { reason: 'exit', code: 0 });
      assert.deepEqual(lines, ['stdout: 하나', 'stderr: 둘', 'stdout: 셋']);

      await client.compile('exit 7\n');
      assert.equal((await client.run().done).code, 7);
    });

    test('a program whose first line goes to stderr keeps it as output', async () => {
      await client.compile('err 경고\nexit 2\n');
      const run = client.run();
      const lines = linesOf(run);
      assert.deepEqual(await run.done.then(({ reason, code }) => ({ reason, code })), { reason: 'exit', code: 2 });
      assert.deepEqual(lines, ['stderr: 경고']);
    });

    test('a run after a failed compile ends as start_failed', async () => {
      const failed = await client.compile('bogus\n');
      assert.deepEqual(failed, { ok: false, errors: "playground.파로:1: unknown command 'bogus'\n" });
      const run = client.run();
      const lines = linesOf(run);
      const end = await run.done;
      assert.equal(end.reason, 'start_failed');
      assert.match(end.detail, /playground\.exe: .*\n$/);
      assert.equal(end.code, hello ? -1 : null);
      assert.deepEqual(lines, []);
    });

    test(hello ? 'stop ends the run and says so; the time limit says so too' : 'stop is not offered', async () => {
      await client.compile('out 시작\nspin\n');
      const run = client.run();
      await new Promise((resolve) => run.addEventListener('line', resolve, { once: true }));
      if (!hello) {
        assert.equal(await client.stop(), null);
        const end = await run.done; // the mock's short time limit
        assert.deepEqual([end.reason, end.code], ['exit', 1]);
        return;
      }
      assert.deepEqual(await client.stop().then(({ reason, code }) => ({ reason, code })), { reason: 'stopped', code: 1 });
      const limited = await client.run().done;
      assert.deepEqual([limited.reason, limited.code], ['time_limit', 1]);
    });
  });
}

describe('connection states', () => {
  test('not running, then connected once the agent starts', async () => {
    const port = await freePort();
    const client = makeClient(`ws://127.0.0.1:${port}/`, { firstRetryMs: 20, maxRetryMs: 100 });
    clients.push(client);
    client.connect();
    const detail = await state(client, 'not-running');
    assert.equal(typeof detail.retryInMs, 'number');
    const agent = await startMockAgent({ port });
    agents.push(agent);
    await state(client, 'connected');
  });

  test('gives up after a while when the agent does not come', async () => {
    const port = await freePort();
    let clock = 0;
    const client = makeClient(`ws://127.0.0.1:${port}/`, { firstRetryMs: 5, giveUpAfterMs: 50, now: () => (clock += 10) });
    clients.push(client);
    client.connect();
    await stateWhere(client, (d) => d.state === 'not-running' && d.retryInMs === null);
  });

  test('a refused page tries a couple of times, then stops', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const client = makeClient(agent.url, { origin: 'http://127.0.0.1:3000', firstRetryMs: 5, refusedRetries: 2 });
    clients.push(client);
    client.connect();
    await stateWhere(client, (d) => d.state === 'refused' && d.retryInMs === null);
    assert.equal(agent.logLines.filter((l) => /origin not allowed/.test(l)).length, 3);
  });

  test('blocked by the browser: no attempt while the permission is denied', async () => {
    let attempts = 0;
    const client = makeClient('ws://127.0.0.1:1/', { permission: async () => 'denied' });
    client.WebSocketImpl = class { constructor() { attempts++; } };
    clients.push(client);
    await client.start();
    assert.equal(client.state, 'blocked');
    assert.equal(attempts, 0);
  });

  test('while the browser would ask, it waits for connect() from a user gesture', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const client = makeClient(agent.url, { permission: async () => 'prompt' });
    clients.push(client);
    await client.start();
    assert.deepEqual([client.state, client.stateDetail.needsGesture], ['idle', true]);
    client.connect();
    await state(client, 'connected');
  });

  test('a dismissed prompt counts as blocked, not as not running', async () => {
    const port = await freePort();
    const client = makeClient(`ws://127.0.0.1:${port}/`, { permission: async () => 'prompt' });
    clients.push(client);
    client.connect();
    assert.equal((await state(client, 'blocked')).retryInMs, null);
  });

  test('a hidden tab waits with its retries until it is shown', async () => {
    const port = await freePort();
    const doc = new EventTarget();
    doc.hidden = true;
    const client = makeClient(`ws://127.0.0.1:${port}/`, { document: doc, firstRetryMs: 5 });
    clients.push(client);
    client.connect();
    await stateWhere(client, (d) => d.paused === true);
    agents.push(await startMockAgent({ port }));
    doc.hidden = false;
    doc.dispatchEvent(new Event('visibilitychange'));
    await state(client, 'connected');
  });

  test('an agent killed mid-run: the run and a waiting compile end, and the client comes back', async () => {
    const port = await freePort();
    let agent = await startMockAgent({ port });
    const client = makeClient(agent.url, { firstRetryMs: 20 });
    clients.push(client);
    client.connect();
    await state(client, 'connected');
    await client.compile('out 시작\nspin\n');
    const run = client.run();
    await new Promise((resolve) => run.addEventListener('line', resolve, { once: true }));
    const compile = client.compile('@sleep 60000\n');
    await agent.close();
    assert.deepEqual(await run.done, { reason: 'disconnected', code: null });
    await assert.rejects(compile);
    await state(client, 'not-running');
    agent = await startMockAgent({ port });
    agents.push(agent);
    await state(client, 'connected');
    assert.equal(client.running, false);
  });

  test('close() ends everything and stays closed', async () => {
    const { client } = await connectedPair();
    await client.compile('spin\n');
    const run = client.run();
    client.close();
    assert.equal((await run.done).reason, 'disconnected');
    assert.equal(client.state, 'closed');
    assert.throws(() => client.run(), /not connected/);
  });
});

describe('heartbeat', () => {
  test('a long compile is not taken for a dead agent', async () => {
    const { client } = await connectedPair({}, { heartbeatMs: 50, heartbeatTimeoutMs: 1000 });
    const states = [];
    client.addEventListener('state', (e) => states.push(e.detail.state));
    const build = await client.compile('@sleep 2500\nout 끝\n');
    assert.equal(build.ok, true);
    assert.deepEqual(states, []);
  });

  test('an agent that stops answering is left and reached again', async () => {
    // Accepts the connection, then never says a word.
    const server = new WebSocketServer({ port: 0, host: '127.0.0.1' });
    await new Promise((resolve) => server.once('listening', resolve));
    let connections = 0;
    server.on('connection', () => connections++);
    const client = makeClient(`ws://127.0.0.1:${server.address().port}/`, {
      helloTimeoutMs: 10, heartbeatMs: 20, heartbeatTimeoutMs: 100,
    });
    clients.push(client);
    client.connect();
    await state(client, 'connected');
    await stateWhere(client, (d) => d.state === 'connecting');
    await state(client, 'connected');
    assert.ok(connections >= 2);
    client.close();
    await new Promise((resolve) => server.close(resolve));
  });
});
