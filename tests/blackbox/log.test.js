// The log never holds the agent back: a standard error that takes nothing
// (a pipe nobody reads, like a console paused by a text selection) or that
// is broken must not stop connections from being served.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { connect, isWindows, rawExchange, sleep, startAgent, upgradeRequest } from './harness.js';

const LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
const REFUSED = 'WebSocket upgrade failed: websocket: request origin not allowed by origin check';
const DROPPED = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} 로그 출력이 밀려 (\d+)줄을 버렸습니다$/;

// Sends count refused upgrade requests on one connection and resolves with
// the number of 403 replies that came back.
async function refusedHandshakes(count) {
  const request = upgradeRequest({ Origin: 'http://refused.example' });
  const replies = (data) => data.toString('latin1').split('HTTP/1.1 403 Forbidden').length - 1;
  const { data } = await rawExchange(request.repeat(count), 20000, { stopWhen: (d) => replies(d) >= count });
  return replies(data);
}

async function pingAnswered() {
  const client = await connect();
  try {
    client.send({ type: 'ping' });
    return (await client.next(5000)).type === 'pong';
  } finally {
    client.close();
  }
}

describe('log output', () => {
  test('with standard error on a pipe nobody reads, refused handshakes are answered and each logs a line or is counted as dropped', async () => {
    const agent = await startAgent();
    try {
      // From here the pipe fills: Node stops reading once its own buffer is full.
      agent.child.stderr.pause();
      // About 100 bytes a line: twice what the pipe, Node's buffer and the
      // agent's queue and writer can hold between them.
      const connections = 10;
      const perConnection = 500;
      const answered = await Promise.all(Array.from({ length: connections }, () => refusedHandshakes(perConnection)));
      assert.deepEqual(answered, Array(connections).fill(perConnection));
      assert.ok(await pingAnswered());

      agent.child.stderr.resume();
      // One more line after the stall reports the lines dropped before it.
      assert.equal(await refusedHandshakes(1), 1);
      const total = connections * perConnection + 1;
      let written = 0;
      let dropped = 0;
      const end = Date.now() + 10000;
      while (written + dropped < total && Date.now() < end) {
        await sleep(100);
        const lines = agent.stderrText().split('\n').filter(Boolean);
        written = lines.filter((l) => l.endsWith(REFUSED)).length;
        dropped = lines.map((l) => l.match(DROPPED)).filter(Boolean).reduce((sum, m) => sum + Number(m[1]), 0);
      }
      // A connection closed before the peer check could identify it is
      // refused with a line of its own; that line is not what this test is
      // about. Nor is the one under Wine, where
      // every process has administrator rights, saying at start that the
      // agent needs none.
      const lines = agent.stderrText().split('\n')
        .filter((l) => l && !l.includes(' 연결을 거부했습니다: 연결한 프로세스를 찾을 수 없습니다') && !l.includes(' 에이전트가 관리자 권한으로 실행되었습니다.'));
      for (const line of lines) assert.ok(line.endsWith(REFUSED) || DROPPED.test(line), JSON.stringify(line));
      for (const line of lines) assert.match(line, LINE);
      assert.ok(dropped > 0, 'the pipe never filled');
      assert.equal(written + dropped, total);
      assert.ok(agent.stderrText().endsWith(REFUSED + '\n'));
    } finally {
      await agent.stop();
    }
  });

  test('with standard error on a pipe whose reader has gone, the agent lives on after logging', async () => {
    const agent = await startAgent();
    try {
      agent.child.stderr.destroy();
      assert.equal(await refusedHandshakes(3), 3);
      await sleep(300);
      assert.equal(agent.child.exitCode, null);
      assert.equal(agent.child.signalCode, null);
      assert.ok(await pingAnswered());
    } finally {
      await agent.stop();
    }
  });
});

describe('a connection without a thread', { skip: (isWindows || process.getuid?.() !== 0) && 'needs Linux, root and setpriv' }, () => {
  test('is closed without a reply, and the log says why', async () => {
    // Another user's agent that may not start a single thread more.
    const agent = await startAgent({ runAs: { uid: 65534, gid: 65534 }, launcher: ['prlimit', '--nproc=1:1'] });
    try {
      const reply = await rawExchange(upgradeRequest(), 10000);
      assert.equal(reply.text, '');
      assert.ok(reply.closed);
      await agent.waitForLog(/스레드를/);
      assert.match(agent.stderrText(),
        /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} 스레드를 얻지 못해 연결 하나를 끊었습니다: start thread: Resource temporarily unavailable$/m);
    } finally {
      await agent.stop();
    }
  });
});
