// The connection loop: requests decoded and dispatched, and the WebSocket
// layer's own answers to control frames and broken frames.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { clientFrame, connect, rawWebSocket, startAgent } from './harness.js';

describe('connection loop', () => {
  let agent;
  before(async () => { agent = await startAgent(); });
  after(async () => { await agent.stop(); });

  test('ping is answered with pong, in order', async () => {
    const client = await connect();
    for (let i = 0; i < 3; i++) client.send({ type: 'ping' });
    for (let i = 0; i < 3; i++) assert.equal((await client.nextRaw()).raw, '{"type":"pong"}');
    client.close();
  });

  test('requests that are answered and requests that are passed over', async () => {
    const client = await connect();
    const cases = [
      ['{"type":"ping"}', true],
      ['{"TYPE":"ping"}', true],
      ['{"Type":"ping","extra":[1,{"a":null}]}', true],
      ['{"type":"ping"}  \n\t', true],
      ['{"type":"x","type":"ping"}', true],
      ['{"type":"ping","type":null}', true],
      ['{"\\u0074ype":"ping"}', true],
      ['null', false],
      ['{"type":"PING"}', false],
      ['{"type":"stop"}', false],
      ['{}', false],
      ['{"type":5}', false],
      ['{"type":"ping","code":1}', false],
      ['[1,2]', false],
      ['"ping"', false],
      ['{"type":"ping"} x', false],
      ['{"type":"ping"', false],
      ['not json', false],
      ['', false],
    ];
    for (const [text, answered] of cases) {
      client.send(text);
      client.send('{"type":"ping","marker":1}');
      assert.equal((await client.nextRaw()).raw, '{"type":"pong"}', text);
      if (answered) assert.equal((await client.nextRaw()).raw, '{"type":"pong"}', text);
      await client.expectSilence(30);
    }
    client.close();
  });

  test('a binary message is read like a text message', async () => {
    const client = await connect();
    client.socket.send(Buffer.from('{"type":"ping"}'), { binary: true });
    assert.equal((await client.nextRaw()).raw, '{"type":"pong"}');
    client.close();
  });

  test('nesting of 10000 levels is decoded, 10001 is dropped', async () => {
    const client = await connect();
    const nested = (n) => `{"x":${'['.repeat(n - 1)}${']'.repeat(n - 1)},"type":"ping"}`;
    client.send(nested(10001));
    client.send(nested(10000));
    assert.equal((await client.nextRaw()).raw, '{"type":"pong"}');
    await client.expectSilence(200);
    client.close();
  });

  test('a fragmented message with a protocol ping between its fragments', async () => {
    const ws = await rawWebSocket();
    ws.send(clientFrame(1, '{"type":', { fin: false }));
    ws.send(clientFrame(9, 'hello'));
    ws.send(clientFrame(0, '"ping"}'));
    const frames = await ws.waitFrames(2);
    assert.equal(frames[0].opcode, 10);
    assert.equal(frames[0].payload.toString(), 'hello');
    assert.equal(frames[1].opcode, 1);
    assert.ok(frames[1].fin);
    assert.equal(frames[1].payload.toString(), '{"type":"pong"}');
    ws.socket.destroy();
  });

  test('a close frame is echoed with its code and no reason, then the connection ends', async () => {
    const cases = [
      [Buffer.from([0x03, 0xe8, ...Buffer.from('bye')]), Buffer.from([0x03, 0xe8])],
      [Buffer.from([0x0f, 0xa0]), Buffer.from([0x0f, 0xa0])],
      [Buffer.alloc(0), Buffer.alloc(0)],
    ];
    for (const [sent, echoed] of cases) {
      const ws = await rawWebSocket();
      ws.send(clientFrame(8, sent));
      const frames = await ws.waitFrames(1);
      assert.equal(frames.length, 1);
      assert.equal(frames[0].opcode, 8);
      assert.deepEqual(frames[0].payload, echoed);
      assert.ok(await ws.waitEnd(), 'connection closed');
    }
  });

  test('a frame that breaks the protocol gets close 1002 and the connection ends', async () => {
    const cases = [
      ['unmasked frame', clientFrame(1, '{"type":"ping"}', { masked: false })],
      ['reserved bit', clientFrame(1, '{"type":"ping"}', { rsv: 4 })],
      ['undefined opcode', clientFrame(3, 'x')],
      ['long control frame', clientFrame(9, 'x'.repeat(126))],
      ['fragmented control frame', clientFrame(9, 'x', { fin: false })],
      ['continuation without a message', clientFrame(0, 'x')],
      ['new message inside a fragmented one', Buffer.concat([clientFrame(1, 'a', { fin: false }), clientFrame(1, 'b')])],
      ['invalid close code', clientFrame(8, Buffer.from([0x03, 0xed]))],
      ['one-byte close payload', clientFrame(8, Buffer.from([0x03]))],
    ];
    for (const [name, bytes] of cases) {
      const ws = await rawWebSocket();
      ws.send(bytes);
      const frames = await ws.waitFrames(1);
      assert.equal(frames.length, 1, name);
      assert.equal(frames[0].opcode, 8, name);
      assert.equal(frames[0].payload.readUInt16BE(0), 1002, name);
      assert.ok(frames[0].payload.length > 2, name + ': a reason is given');
      assert.ok(await ws.waitEnd(), name + ': connection closed');
    }
  });

  test('a large message arrives whole', async () => {
    const client = await connect();
    client.send(JSON.stringify({ type: 'ping', pad: 'x'.repeat(5 * 1024 * 1024) }));
    assert.equal((await client.nextRaw()).raw, '{"type":"pong"}');
    client.close();
  });

  test('run before any compile on the connection tells there is no file', async () => {
    const client = await connect();
    client.send({ type: 'run' });
    assert.equal((await client.nextRaw()).raw, '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}');
    await client.expectSilence(200);
    client.close();
  });
});
