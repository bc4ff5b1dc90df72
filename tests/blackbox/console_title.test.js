// The agent's console window carries a Korean title, so that a learner can
// find it among other windows. Wine's console on a terminal passes the title
// on as the terminal's title sequence, which is what this reads; on POSIX the
// agent sets no title.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isWindows, linuxHostOnly, sleep, startAgent } from './harness.js';

test('the console window is titled 파로 에이전트', { skip: (!isWindows && 'Windows build only') || linuxHostOnly('script for a pseudo-terminal') }, async () => {
  const agent = await startAgent({ onTerminal: true });
  try {
    const title = '\u001b]0;파로 에이전트\u0007';
    const end = Date.now() + 5000;
    while (Date.now() < end && !agent.stdout.toString('utf8').includes(title)) await sleep(50);
    assert.ok(agent.stdout.toString('utf8').includes(title), JSON.stringify(agent.stdout.toString('utf8')));
  } finally {
    await agent.stop();
  }
});
