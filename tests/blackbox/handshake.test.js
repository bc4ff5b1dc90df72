// The endpoint: banner, origin policy, the handshake's checks and replies,
// the HTTP layer's own answers, and the log lines.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ALLOWED_ORIGIN, connect, isWindows, rawExchange, startAgent, upgradeRequest } from './harness.js';

const LOG_PREFIX = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

function errorReply(status, text) {
  const body = text + '\n';
  return `HTTP/1.1 ${status} ${text}\r\n` +
    `Content-Length: ${body.length}\r\n` +
    'Content-Type: text/plain; charset=utf-8\r\n' +
    'Sec-Websocket-Version: 13\r\n' +
    'X-Content-Type-Options: nosniff\r\n' +
    '\r\n' + body;
}

describe('endpoint', () => {
  let agent;
  before(async () => { agent = await startAgent(); });
  after(async () => { await agent.stop(); });

  test('prints the banner on standard output', async () => {
    // The agent listens right after printing it, but the pipe may bring it
    // to us a moment later than the port shows up on a busy machine.
    const banner = '파로 에이전트 시작: ws://localhost:9400\n';
    if (agent.stdout.length < Buffer.byteLength(banner)) {
      await new Promise((resolve) => {
        const check = () => {
          if (agent.stdout.length >= Buffer.byteLength(banner)) { agent.child.stdout.off('data', check); resolve(); }
        };
        agent.child.stdout.on('data', check);
        check();
      });
    }
    assert.equal(agent.stdout.toString('utf8'), banner);
  });

  test('accepts the playground origins and refuses lookalikes', async () => {
    const cases = [
      ['http://localhost:3000', true],
      ['http://localhost:3001', true],
      ['https://playground.paro-lang.dev', true],
      ['https://paro-playground-.preview.paro-lang.dev', true],
      ['https://paro-playground-pr-42-abc.preview.paro-lang.dev', true],
      ['http://localhost:3000/', false],
      ['http://localhost:30001', false],
      ['http://localhost:3002', false],
      ['http://127.0.0.1:3000', false],
      ['https://localhost:3000', false],
      ['https://playground.paro-lang.dev.example.com', false],
      ['https://playground.paro-lang.devx', false],
      ['http://paro-playground-x.preview.paro-lang.dev', false],
      ['https://paro-playground-x.preview.paro-lang.dev.example.com', false],
      ['https://x-paro-playground-x.preview.paro-lang.dev', false],
      ['https://paro-playground.preview.paro-lang.dev', false],
      ['null', false],
    ];
    for (const [origin, accepted] of cases) {
      const reply = await rawExchange(upgradeRequest({ Origin: origin }), 2000, { stopWhen: (d) => d.includes('\r\n\r\n') });
      const status = reply.text.split('\r\n')[0];
      assert.equal(status, accepted ? 'HTTP/1.1 101 Switching Protocols' : 'HTTP/1.1 403 Forbidden', origin);
    }
  });

  test('an allowed origin gets exactly the 101 reply with three headers', async () => {
    const reply = await rawExchange(upgradeRequest(), 1000);
    assert.equal(reply.text,
      'HTTP/1.1 101 Switching Protocols\r\n' +
      'Upgrade: websocket\r\n' +
      'Connection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n' +
      '\r\n');
  });

  test('each failed check gets its reply and log line, checked in order', async () => {
    const notWs = 'websocket: the client is not using the websocket protocol: ';
    const cases = [
      {
        name: 'plain GET',
        request: 'GET /anything HTTP/1.1\r\nHost: localhost:9400\r\n\r\n',
        reply: errorReply(400, 'Bad Request'),
        log: notWs + "'upgrade' token not found in 'Connection' header",
      },
      {
        name: 'Connection without upgrade',
        request: upgradeRequest({ Connection: 'keep-alive' }),
        reply: errorReply(400, 'Bad Request'),
        log: notWs + "'upgrade' token not found in 'Connection' header",
      },
      {
        name: 'Upgrade is not websocket',
        request: upgradeRequest({ Upgrade: 'h2c' }),
        reply: errorReply(400, 'Bad Request'),
        log: notWs + "'websocket' token not found in 'Upgrade' header",
      },
      {
        name: 'POST',
        request: upgradeRequest({}, { method: 'POST' }),
        reply: errorReply(405, 'Method Not Allowed'),
        log: notWs + 'request method is not GET',
      },
      {
        name: 'version 8',
        request: upgradeRequest({ 'Sec-WebSocket-Version': '8' }),
        reply: errorReply(400, 'Bad Request'),
        log: "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header",
      },
      {
        name: 'refused origin with a bad key too',
        request: upgradeRequest({ Origin: 'http://127.0.0.1:3000', 'Sec-WebSocket-Key': 'short' }),
        reply: errorReply(403, 'Forbidden'),
        log: /^websocket: .*origin not allowed/,
      },
      {
        name: 'missing origin',
        request: upgradeRequest({ Origin: null }),
        reply: errorReply(403, 'Forbidden'),
        log: /^websocket: .*origin not allowed/,
      },
      {
        name: 'bad key',
        request: upgradeRequest({ 'Sec-WebSocket-Key': 'AAAAAAAAAAAAAAAAAAAAAA=' }),
        reply: errorReply(400, 'Bad Request'),
        log: "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length",
      },
      {
        name: 'missing key',
        request: upgradeRequest({ 'Sec-WebSocket-Key': null }),
        reply: errorReply(400, 'Bad Request'),
        log: "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length",
      },
    ];
    for (const c of cases) {
      const before = agent.stderr.length;
      const reply = await rawExchange(c.request, 2000, { stopWhen: (d) => d.toString('latin1').endsWith('\n') && d.includes('\r\n\r\n') && d.toString('latin1').split('\r\n\r\n')[1].length > 0 });
      assert.equal(reply.text, c.reply, c.name);
      await agent.waitForLog(/upgrade failed/);
      const deadline = Date.now() + 2000;
      while (agent.stderr.length === before && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
      const lines = agent.stderr.subarray(before).toString('utf8').split('\n').filter(Boolean);
      assert.equal(lines.length, 1, c.name);
      assert.match(lines[0], LOG_PREFIX);
      const text = lines[0].replace(LOG_PREFIX, '');
      const prefix = 'WebSocket upgrade failed: ';
      assert.ok(text.startsWith(prefix), text);
      if (typeof c.log === 'string') assert.equal(text.slice(prefix.length), c.log, c.name);
      else assert.match(text.slice(prefix.length), c.log, c.name);
    }
  });

  test('header tokens are matched without regard to case and within lists', async () => {
    const reply = await rawExchange(upgradeRequest({ Connection: 'keep-alive, UPGRADE', Upgrade: 'WebSocket', 'Sec-WebSocket-Version': '8, 13' }), 1000);
    assert.match(reply.text, /^HTTP\/1\.1 101 /);
  });

  test('a path that is not clean is redirected with its query, not upgraded', async () => {
    const cases = [
      ['/a/../b?x=1&y', '/b?x=1&y'],
      ['//double', '/double'],
      ['/./x/', '/x/'],
    ];
    for (const [target, location] of cases) {
      const reply = await rawExchange(upgradeRequest({}, { target }), 1000, { stopWhen: (d) => d.includes('\r\n\r\n') });
      const [status, ...headers] = reply.text.split('\r\n\r\n')[0].split('\r\n');
      assert.equal(status, 'HTTP/1.1 307 Temporary Redirect', target);
      assert.ok(headers.includes('Location: ' + location), reply.text);
    }
  });

  test('a request with a missing or malformed Host is answered 400 and closed', async () => {
    const requests = [
      upgradeRequest({ Host: null }),
      upgradeRequest({ Host: 'local host' }),
      'GET / HTTP/1.1\r\nHost: a\r\nBad Header: x\r\n\r\n',
      'NOT A REQUEST\r\n\r\n',
    ];
    for (const request of requests) {
      const reply = await rawExchange(request, 2000);
      assert.match(reply.text, /^HTTP\/1\.1 400 Bad Request\r\n/, JSON.stringify(request));
      assert.ok(reply.closed, 'connection closed');
    }
  });

  test('a header block over 1 MiB plus 4096 bytes gets 431, one just under it is served', async () => {
    const limit = 1024 * 1024 + 4096;
    const build = (size) => {
      const base = upgradeRequest({ 'X-Pad': '' });
      const pad = 'a'.repeat(size - base.length);
      return upgradeRequest({ 'X-Pad': pad });
    };
    const small = await rawExchange(build(limit - 100), 3000, { stopWhen: (d) => d.includes('\r\n\r\n') });
    assert.match(small.text, /^HTTP\/1\.1 101 /);
    const large = await rawExchange(build(limit + 100), 3000);
    assert.match(large.text, /^HTTP\/1\.1 431 Request Header Fields Too Large\r\n/);
    assert.ok(large.closed);
  });

  test('a start no request can have (a TLS hello) gets 400 at once; empty lines in pieces up to the limit get 431', async () => {
    // No line end follows: the agent must not wait for one.
    const hello = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]);
    const refused = await rawExchange(hello, 2000);
    assert.equal(refused.text,
      'HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request');
    assert.ok(refused.closed);
    // 1 MiB of line feeds, then two at a time, each piece bringing a "blank line".
    const limit = 1024 * 1024 + 4096;
    const pieces = ['\n'.repeat(1024 * 1024), ...Array((limit - 1024 * 1024) / 2).fill('\n\n')];
    const tooLarge = await rawExchange(pieces, 5000);
    assert.match(tooLarge.text, /^HTTP\/1\.1 431 Request Header Fields Too Large\r\n/);
    assert.ok(tooLarge.closed);
  });

  test('a client that sends data before the 101 reply is closed without a reply', async () => {
    const before = agent.stderr.length;
    const reply = await rawExchange(Buffer.concat([Buffer.from(upgradeRequest()), Buffer.from([0x81, 0x80, 1, 2, 3, 4])]), 2000);
    assert.equal(reply.text, '');
    assert.ok(reply.closed);
    await agent.waitForLog(/client sent data before handshake is complete/);
    const line = agent.stderr.subarray(before).toString('utf8').trim();
    assert.match(line, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} WebSocket upgrade failed: websocket: client sent data before handshake is complete$/);
  });

  test('keeps a connection open for the next request after a refused handshake', async () => {
    const one = 'GET / HTTP/1.1\r\nHost: x\r\n\r\n';
    const reply = await rawExchange([one + one], 1500);
    const statuses = reply.text.match(/HTTP\/1\.1 400 Bad Request/g) ?? [];
    assert.equal(statuses.length, 2);
  });

  test('a WebSocket client library connects and the connection serves', async () => {
    const client = await connect(ALLOWED_ORIGIN, '/any/path');
    client.send({ type: 'ping' });
    assert.deepEqual(await client.next(), { type: 'pong' });
    client.close();
  });
});

describe('serving failure', () => {
  test('with the port taken, the banner is printed, then the listen error and who holds the port, and the exit status is 1', async () => {
    const first = await startAgent();
    try {
      const second = await startAgent({ waitPortFree: false, waitReady: false });
      const { code } = await second.exited;
      assert.equal(code, 1);
      assert.equal(second.stdout.toString('utf8'), '파로 에이전트 시작: ws://localhost:9400\n');
      // Under Wine every process has administrator rights, which the agent
      // mentions at start.
      const lines = second.stderrText().split('\n').filter((l) => l && !l.includes(' 에이전트가 관리자 권한으로 실행되었습니다.'));
      assert.equal(lines.length, 2, second.stderrText());
      assert.match(lines[0], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} listen tcp 127\.0\.0\.1:9400: /);
      // Wine lists a listener without its process, so the holder stays unnamed.
      const holder = isWindows ? / 다른 프로그램이 포트 9400을 쓰고 있는데, 어떤 프로그램인지 알아낼 수 없었습니다\. / : / 다른 에이전트가 이미 실행 중인 것 같습니다$/;
      assert.match(lines[1], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /);
      assert.match(lines[1], holder);
    } finally {
      await first.stop();
    }
  });
});
