// The client's connection states: why the agent cannot be reached, how it
// retries, and the heartbeat.
import assert from 'node:assert/strict';
import { after, describe, test } from 'node:test';
import { WebSocketServer } from 'ws';

import { startMockAgent } from '../mock-agent.js';
import { AgentClient } from '../paro-agent-client.js';
import { freePort, makeClient, nextEvent, state, stateWhere } from './helpers.js';

const clients = [];
const agents = [];
after(async () => {
  for (const c of clients) c.close();
  for (const a of agents) await a.close();
});

function client(url, options) {
  const c = makeClient(url, options);
  clients.push(c);
  return c;
}

async function agentOn(port) {
  const agent = await startMockAgent({ port });
  agents.push(agent);
  return agent;
}

describe('connection states', () => {
  test('not running, then connected once the agent starts', async () => {
    const port = await freePort();
    const c = client(`ws://127.0.0.1:${port}/`, { firstRetryMs: 20, maxRetryMs: 100 });
    c.connect();
    const detail = await state(c, 'not-running');
    assert.deepEqual({ ...detail, retryInMs: typeof detail.retryInMs }, { state: 'not-running', retryInMs: 'number', slow: false, paused: false });
    await agentOn(port);
    await c.whenConnected();
  });

  test('not running never gives up: after the fast retries it keeps trying slowly', async () => {
    const port = await freePort();
    let clock = 0;
    const c = client(`ws://127.0.0.1:${port}/`, { firstRetryMs: 5, fastRetriesForMs: 50, slowRetryMs: 30, now: () => (clock += 10) });
    c.connect();
    const slow = await stateWhere(c, (d) => d.state === 'not-running' && d.slow);
    assert.equal(slow.retryInMs, 30);
    await agentOn(port);
    await c.whenConnected();
  });

  test('a refused page tries a couple of times, then stops for good', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const c = client(agent.url, { origin: 'http://127.0.0.1:3000', firstRetryMs: 5, refusedRetries: 2 });
    const waiting = c.whenConnected();
    c.connect();
    await stateWhere(c, (d) => d.state === 'refused' && d.retryInMs === null);
    await assert.rejects(waiting, (e) => e.code === 'Closed');
    assert.equal(agent.logLines.filter((l) => /origin not allowed/.test(l)).length, 3);
  });

  test('blocked only while the permission reads denied: no attempt is made', async () => {
    let attempts = 0;
    const c = new AgentClient({
      url: 'ws://127.0.0.1:1/', permission: async () => 'denied', document: null,
      WebSocket: class { constructor() { attempts++; } },
    });
    clients.push(c);
    await c.start();
    assert.deepEqual(c.stateDetail, { state: 'blocked', permission: 'denied' });
    assert.equal(attempts, 0);
  });

  test('with the permission at prompt and no connection yet, it waits for the learner\'s click', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const c = client(agent.url, { permission: async () => 'prompt' });
    await c.start();
    assert.deepEqual(c.stateDetail, { state: 'idle', needsGesture: true });
    c.connect();
    await c.whenConnected();
  });

  test('a prompt dismissed by the learner asks for the click again, never "blocked"', async () => {
    const port = await freePort();
    const c = client(`ws://127.0.0.1:${port}/`, { permission: async () => 'prompt' });
    c.connect();
    assert.deepEqual(await state(c, 'idle'), { state: 'idle', needsGesture: true });
  });

  test('an agent stopped and started again, the permission reading prompt throughout: not running, then connected by itself', async () => {
    // Chromium reports 'prompt' for the loopback permission even after it
    // let a connection through.
    const port = await freePort();
    let agent = await agentOn(port);
    const c = client(agent.url, { permission: async () => 'prompt', firstRetryMs: 20, maxRetryMs: 50 });
    const states = [];
    c.addEventListener('state', (e) => states.push(e.detail.state));
    c.connect();
    await c.whenConnected();
    await agent.close();
    await state(c, 'not-running');
    agent = await agentOn(port);
    await state(c, 'connected');
    assert.ok(!states.includes('blocked') && !states.includes('idle'), states.join(' '));
  });

  test('a hidden tab waits with its retries until it is shown', async () => {
    const port = await freePort();
    const doc = new EventTarget();
    doc.hidden = true;
    const c = client(`ws://127.0.0.1:${port}/`, { document: doc, firstRetryMs: 5 });
    c.connect();
    await stateWhere(c, (d) => d.paused === true);
    await agentOn(port);
    doc.hidden = false;
    doc.dispatchEvent(new Event('visibilitychange'));
    await c.whenConnected();
  });

  test('an agent killed mid-run: the run and a waiting compile end, and the client comes back', async () => {
    const port = await freePort();
    let agent = await agentOn(port);
    const c = client(agent.url, { firstRetryMs: 20 });
    c.connect();
    await c.whenConnected();
    await c.compile('out 시작\nspin\n');
    const run = await c.run();
    await nextEvent(run, 'line');
    const compile = c.compile('@sleep 60000\n');
    await agent.close();
    assert.deepEqual(await run.done, { reason: 'disconnected', code: null });
    await assert.rejects(compile, (e) => e.code === 'ConnectionLost');
    await state(c, 'not-running');
    agent = await agentOn(port);
    await state(c, 'connected');
    assert.equal(c.running, false);
  });

  test('close() ends everything, stays closed and removes its listeners', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const listeners = new Set();
    const doc = {
      hidden: false,
      addEventListener: (type, l) => listeners.add(l),
      removeEventListener: (type, l) => listeners.delete(l),
    };
    const c = client(agent.url, { document: doc });
    c.connect();
    await c.whenConnected();
    assert.equal(listeners.size, 1);
    await c.compile('spin\n');
    const run = await c.run();
    const compile = c.compile('@sleep 60000\n');
    c.close();
    assert.equal((await run.done).reason, 'disconnected');
    await assert.rejects(compile, (e) => e.code === 'Closed');
    assert.equal(c.state, 'closed');
    assert.equal(listeners.size, 0);
    await assert.rejects(c.run(), (e) => e.code === 'NotConnected');
  });
});

describe('heartbeat', () => {
  test('a long compile is not taken for a dead agent', async () => {
    const agent = await startMockAgent({ port: 0 });
    agents.push(agent);
    const c = client(agent.url, { heartbeatMs: 50, heartbeatTimeoutMs: 1000 });
    c.connect();
    await c.whenConnected();
    const states = [];
    c.addEventListener('state', (e) => states.push(e.detail.state));
    const build = await c.compile('@sleep 2500\nout 끝\n');
    assert.equal(build.ok, true);
    assert.deepEqual(states, []);
  });

  test('an agent that stops answering is left and reached again', async () => {
    // Accepts the connection, then never says a word.
    const server = new WebSocketServer({ port: 0, host: '127.0.0.1' });
    await new Promise((resolve) => server.once('listening', resolve));
    let connections = 0;
    server.on('connection', () => connections++);
    const c = client(`ws://127.0.0.1:${server.address().port}/`, {
      helloTimeoutMs: 10, heartbeatMs: 20, heartbeatTimeoutMs: 100,
    });
    c.connect();
    await state(c, 'connected');
    await stateWhere(c, (d) => d.state === 'connecting');
    await state(c, 'connected');
    assert.ok(connections >= 2);
    c.close();
    await new Promise((resolve) => server.close(resolve));
  });
});
