// On a console the agent's texts must read right whatever the code page:
// the banner and log lines go out as wide characters there.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { isWindows, linuxHostOnly, rawExchange, sleep, startAgent, upgradeRequest } from './harness.js';

// A console's output is read here through a pseudo-terminal (script).
const onTerminal = linuxHostOnly('script for a pseudo-terminal');

test('banner and log lines on a terminal', { skip: onTerminal }, async () => {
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

// Under Wine the agent is the only process of the terminal's console, as it
// is on Windows after a double-click, and the window would close on exit;
// started by cmd, it shares the console with the shell, as from a terminal.
const consoleCases = isWindows
  ? [{ name: 'alone on its console, waits for Enter before exiting', throughCmd: false, waits: true },
    { name: 'started by a shell, exits at once', throughCmd: true, waits: false }]
  : [{ name: 'on POSIX, exits at once', throughCmd: false, waits: false }];

for (const { name, throughCmd, waits } of consoleCases) {
  test(`with the port taken on a terminal, an agent ${name}`, { timeout: 30000, skip: onTerminal }, async () => {
    const first = await startAgent();
    try {
      const second = await startAgent({ onTerminal: true, stdin: 'pipe', throughCmd, waitPortFree: false, waitReady: false });
      const screen = () => second.stdout.toString('utf8');
      const end = Date.now() + 10000;
      // Who holds the port; Wine lists a listener without its process.
      const holder = isWindows ? '다른 프로그램이 포트 9400을' : '다른 에이전트가 이미 실행 중인 것 같습니다';
      while (!screen().includes(holder) && Date.now() < end) await sleep(50);
      assert.match(screen(), new RegExp(`listen tcp 127\\.0\\.0\\.1:9400: .*\\r?\\n.*${holder}`, 's'));
      if (waits) {
        await sleep(1500);
        assert.equal(second.child.exitCode, null, 'exited without waiting: ' + JSON.stringify(screen()));
        assert.ok(screen().includes('Enter 키를 누르면 닫힙니다'), JSON.stringify(screen()));
        second.child.stdin.write('\r');
      }
      const { code } = await second.exited;
      assert.equal(code, 1);
      if (!waits) assert.ok(!screen().includes('Enter'), JSON.stringify(screen()));
    } finally {
      await first.stop();
    }
  });
}
