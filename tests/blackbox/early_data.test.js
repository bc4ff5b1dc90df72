// A client that sends before it has our 101 is closed without a reply,
// whether its early bytes are already in our buffer or still wait in the
// system: a head of exactly one read chunk leaves a frame sent with it
// unread behind the head.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { clientFrame, rawExchange, startAgent, upgradeRequest } from './harness.js';

const READ_CHUNK = 4096;

function headOfExactly(size) {
  const head = upgradeRequest();
  const filler = 'X-Filler: ';
  const padded = head.replace('\r\n\r\n', `\r\n${filler}${'a'.repeat(size - head.length - filler.length - 2)}\r\n\r\n`);
  assert.equal(padded.length, size);
  return padded;
}

test('a frame sent with a head of exactly one read chunk, still unread, closes the connection without a reply', async () => {
  const agent = await startAgent();
  try {
    const head = headOfExactly(READ_CHUNK);
    // The same head alone is a good one.
    const alone = await rawExchange(head, 10000, { stopWhen: (d) => d.includes('\r\n\r\n') });
    assert.match(alone.text, /^HTTP\/1\.1 101 Switching Protocols\r\n/);

    const reply = await rawExchange(Buffer.concat([Buffer.from(head), clientFrame(1, '{"type":"ping"}')]), 10000);
    assert.equal(reply.text, '');
    assert.ok(reply.closed);
    await agent.waitForLog(/client sent data before handshake is complete/);
    assert.match(agent.stderrText(),
      /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} WebSocket upgrade failed: websocket: client sent data before handshake is complete$/m);
  } finally {
    await agent.stop();
  }
});
