// On a console the agent's texts must read right whatever the code page:
// the banner and log lines go out as wide characters there.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { rawExchange, sleep, startAgent, upgradeRequest } from './harness.js';

test('banner and log lines on a terminal', async () => {
  const agent = await startAgent({ onTerminal: true });
  try {
    await rawExchange(upgradeRequest({ Origin: 'http://127.0.0.1:3000' }), 1000);
    const end = Date.now() + 5000;
    let screen = '';
    while (Date.now() < end) {
      screen = agent.stdout.toString('utf8');
      if (screen.includes('upgrade failed')) break;
      await sleep(50);
    }
    assert.ok(screen.includes('파로 에이전트 시작: ws://localhost:9400'), JSON.stringify(screen));
    assert.match(screen, /\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} WebSocket upgrade failed: websocket: /);
  } finally {
    await agent.stop();
  }
});
