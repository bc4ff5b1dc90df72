// The relay fixture that carries the other suites' connections to the agent
// under Wine: what they see through it must be what they would see without
// it. A plain TCP server stands in for the agent here.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { startRelay } from './harness.js';

// Echoes what it reads; answers "bye" and ends when the client ends; resets
// the connection when it reads "reset". `accepted` resolves with the next
// connection it accepts.
function startTarget() {
  const target = { server: null, port: 0, nextAccepted: null };
  target.server = net.createServer({ allowHalfOpen: true }, (socket) => {
    socket.on('error', () => {});
    socket.on('data', (d) => { if (d.toString() === 'reset') socket.resetAndDestroy(); else socket.write(d); });
    socket.on('end', () => socket.end('bye'));
    const waiter = target.nextAccepted;
    target.nextAccepted = null;
    waiter?.(socket);
  });
  target.accepted = () => new Promise((resolve) => { target.nextAccepted = resolve; });
  return new Promise((resolve) => target.server.listen(0, '127.0.0.1', () => {
    target.port = target.server.address().port;
    resolve(target);
  }));
}

// How a socket ended: 'end' (an orderly end of its input) or the error code.
function ending(socket) {
  return new Promise((resolve) => {
    socket.once('end', () => resolve('end'));
    socket.once('error', (e) => resolve(e.code));
  });
}

function connectTo(port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true }, () => resolve(socket));
    socket.once('error', reject);
  });
}

describe('relay fixture', () => {
  let target;
  let relay;
  before(async () => {
    target = await startTarget();
    relay = await startRelay(target.port);
  });
  after(async () => {
    await relay.stop();
    target.server.close();
  });

  test('passes bytes whole both ways, and an end of input each way in turn', async () => {
    const client = await connectTo(relay.port);
    let received = Buffer.alloc(0);
    client.on('data', (d) => { received = Buffer.concat([received, d]); });
    const ended = ending(client);
    const data = crypto.randomBytes(3_000_000);
    client.end(data);
    // The target answers our end with "bye" and its own end.
    assert.equal(await ended, 'end');
    assert.ok(received.equals(Buffer.concat([data, Buffer.from('bye')])), `${received.length} bytes back`);
    client.destroy();
  });

  test('a reset by the target reaches the client as a reset', async () => {
    const client = await connectTo(relay.port);
    const ended = ending(client);
    client.write('reset');
    assert.equal(await ended, 'ECONNRESET');
  });

  test('a reset by the client reaches the target as a reset', async () => {
    const accepted = target.accepted();
    const client = await connectTo(relay.port);
    const server = await accepted;
    const ended = ending(server);
    client.write('x');
    await new Promise((resolve) => client.once('data', resolve));
    client.resetAndDestroy();
    assert.equal(await ended, 'ECONNRESET');
  });

  test('a target that cannot be reached resets the connection', async () => {
    const closed = await startTarget();
    await new Promise((resolve) => closed.server.close(resolve));
    const unreachable = await startRelay(closed.port);
    try {
      // The reset may come before the client has seen its connection made
      // (the relay is quick to give up): then connecting itself fails with it.
      const socket = net.connect({ port: unreachable.port, host: '127.0.0.1', allowHalfOpen: true });
      assert.equal(await ending(socket), 'ECONNRESET');
    } finally {
      await unreachable.stop();
    }
  });
});
