// A page that stops reading while its program floods output is ended once
// it has taken nothing for a minute, at the full length of the rule, while
// another page is answered throughout. Linux only: it reads the agent's
// side of the connection from /proc/net/tcp, and it takes over a minute;
// the unit tests check the rule with a short limit on every platform.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import { PORT, compileOn, connect, isWindows, sleep, startAgent } from './harness.js';

// The state of the agent's end of the connection whose page end has port
// pagePort, as /proc/net/tcp gives it ('01' established, '04' FIN_WAIT1 once
// the agent has shut it down), or null when it is gone.
function agentEndState(pagePort) {
  const hex = (n) => n.toString(16).toUpperCase().padStart(4, '0');
  const local = `0100007F:${hex(PORT)}`;
  const remote = `0100007F:${hex(pagePort)}`;
  for (const row of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = row.trim().split(/\s+/);
    if (fields[1] === local && fields[2] === remote) return fields[3];
  }
  return null;
}

describe('a page that stops reading', { skip: isWindows }, () => {
  test('is ended after a minute without a byte taken, and other pages never wait on it', async () => {
    const agent = await startAgent();
    try {
      const stalled = await connect();
      const other = await connect();
      const built = await compileOn(stalled, 'lines 100000000 flood-');
      assert.equal(built.json.type, 'compile_success', built.raw);

      stalled.send({ type: 'run' });
      await stalled.next(10000);  // the flood has begun
      stalled.socket.pause();  // and from now on the page reads nothing
      const pagePort = stalled.socket._socket.localPort;
      assert.equal(agentEndState(pagePort), '01');

      // The other page's pings are answered while the agent waits on the
      // stalled one, until the agent gives it up.
      let pongs = 0;
      while (agentEndState(pagePort) === '01') {
        other.send({ type: 'ping' });
        assert.deepEqual(await other.next(10000), { type: 'pong' });
        ++pongs;
        await sleep(500);
      }
      assert.ok(pongs > 0);

      // Reading again, the page gets what was already on its way, in order,
      // and then the end of the connection, with no close frame.
      const closed = new Promise((resolve) => stalled.socket.once('close', resolve));
      stalled.socket.resume();
      const code = await closed;
      assert.equal(code, 1006);
      const lines = stalled.queue.map((m) => m.json);
      lines.forEach((m, i) => assert.deepEqual(m, { type: 'stdout', data: `flood-${i + 2}\n` }));

      // The agent goes on serving the other page.
      other.send({ type: 'ping' });
      assert.deepEqual(await other.next(10000), { type: 'pong' });
      other.close();
    } finally {
      await agent.stop();
    }
  });
});
