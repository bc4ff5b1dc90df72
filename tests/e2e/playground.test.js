// The playground page in a real browser against the real agent: compile and
// run through the page, the agent's texts explained, one run at a time,
// every state ending (a run after a failed compile, an agent killed
// mid-run), the connection states (refused, not running) and coming back.
// Prints the 100,000-line figures and leaves build/e2e/screenshot.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.js';
import { prepareAgentDir, repoRoot, startAgent, startPageServer, startRelay } from './services.js';

const screenshotPath = path.join(repoRoot, 'build/e2e/screenshot.png');

let dirs;
let agent;
let relay;
let pageServer;
let browser;
let page;
const pageErrors = [];

const pageUrl = (host = 'localhost') => `http://${host}:${pageServer.port}/?agent=${encodeURIComponent(relay.url)}`;

before(async () => {
  dirs = prepareAgentDir();
  agent = await startAgent(dirs);
  relay = await startRelay();
  pageServer = await startPageServer();
  browser = await launchBrowser();
  page = await openPage(pageUrl());
});

after(async () => {
  await browser?.close();
  await pageServer?.server.stop();
  await relay?.stop();
  await agent?.stop();
  if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
});

async function openPage(url) {
  const p = await browser.context.newPage();
  p.on('pageerror', (err) => pageErrors.push(`${url}: ${err.message}`));
  // Failed connections and probes are logged by the browser itself:
  // expected while the agent is away or refuses the origin.
  p.on('console', (m) => {
    if (m.type() === 'error' && !/WebSocket connection to .* failed|Failed to load resource|net::ERR_/.test(m.text())) {
      pageErrors.push(`${url}: console: ${m.text()}`);
    }
  });
  await p.goto(url);
  return p;
}

const waitForState = (p, selector, state, timeout = 60000) =>
  p.waitForSelector(`${selector}[data-state="${state}"]`, { timeout });

const outputLines = (p) => p.evaluate(() => window.playground.output.lines());

async function compileThroughPage(source) {
  await page.fill('#source', source);
  await page.click('#compile');
  await page.waitForSelector('#build:is([data-state="success"], [data-state="error"])', { timeout: 60000 });
}

// Runs through the page and returns the run status once the run has ended.
async function runThroughPage() {
  await page.click('#run');
  await page.waitForSelector('#run-status:not([data-state="running"]):not([data-state="none"])', { timeout: 60000 });
  return { state: await page.getAttribute('#run-status', 'data-state'), text: await page.textContent('#exit-status') };
}

describe('the playground page with the real agent', () => {
  test('connects from http://localhost, with live regions and a log for the output', async () => {
    await waitForState(page, '#connection', 'connected');
    assert.equal(await page.isEnabled('#compile'), true);
    assert.equal(await page.getAttribute('#output', 'role'), 'log');
    assert.equal(await page.getAttribute('#build-status', 'aria-live'), 'polite');
    assert.equal(await page.getAttribute('#run-status', 'aria-live'), 'polite');
  });

  test('compiles and runs with Ctrl+Enter, streaming both streams, stderr marked in words', async () => {
    await page.fill('#source',
      '출력 "안녕하세요, 파로!"\n반복 3번 {\n  출력 "{i}번째 줄"\n  대기 600\n}\n오류 "경고: 표준 오류로 가는 줄"\n종료 3\n');
    await page.focus('#source');
    await page.keyboard.press('Control+Enter');
    await page.waitForFunction(() => window.playground.output.lines().some((l) => l.text === '1번째 줄'));
    assert.match(await page.textContent('#build-status'), /^컴파일 성공 \(\d+\.\d\d초\)$/);
    assert.equal(await page.getAttribute('#run-status', 'data-state'), 'running');
    await waitForState(page, '#run-status', 'nonzero');
    assert.equal(await page.textContent('#exit-status'), '종료 코드 3');
    assert.deepEqual(await outputLines(page), [
      { stream: 'stdout', text: '안녕하세요, 파로!' },
      { stream: 'stdout', text: '1번째 줄' },
      { stream: 'stdout', text: '2번째 줄' },
      { stream: 'stdout', text: '3번째 줄' },
      { stream: 'stderr', text: '경고: 표준 오류로 가는 줄' },
    ]);
    assert.deepEqual(await page.$$eval('#output .row', (rows) => rows.map((r) => r.querySelector('.mark').textContent)),
      ['', '', '', '', '오류']);

    fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath });
  });

  test('a run that exits with 0 (no code on the wire) shows status 0', async () => {
    await compileThroughPage('print "done"');
    assert.deepEqual(await runThroughPage(), { state: 'zero', text: '정상 종료 (종료 코드 0)' });
    assert.deepEqual(await outputLines(page), [{ stream: 'stdout', text: 'done' }]);
  });

  test('a run after a failed compile ends, explained in Korean; so does a run before any compile', async () => {
    await compileThroughPage('출력 "ok"\nfoo "x"\n');
    assert.equal(await page.getAttribute('#build', 'data-state'), 'error');
    assert.equal(await page.textContent('#build-errors'), "playground.파로:2: 알 수 없는 명령 'foo'\n");
    assert.deepEqual(await runThroughPage(), {
      state: 'failed', text: '프로그램을 시작하지 못했습니다. 마지막 컴파일이 실패했다면 실행 파일이 지워졌으니 다시 컴파일하세요',
    });
    assert.match(await page.textContent('#exit-detail'), /playground\.exe/);
    assert.deepEqual(await outputLines(page), []);

    // A new page is a new connection, with nothing compiled on it yet.
    await page.reload();
    await waitForState(page, '#connection', 'connected');
    assert.deepEqual(await runThroughPage(), { state: 'failed', text: '실행할 프로그램이 없습니다: 이 연결에서 먼저 컴파일하세요' });
  });

  test('one run at a time: a new run stops the old one, or waits for it', async () => {
    await compileThroughPage('반복 200번 {\n  출력 "첫 실행 {i}"\n  대기 100\n}\n');
    await page.click('#run');
    await page.waitForFunction(() => window.playground.output.lineCount > 0);
    if (await page.evaluate(() => window.playground.client.canStop)) {
      await page.fill('#source', '출력 "둘째 실행"\n');
      await page.click('#compile');
      // The agent cannot replace a running program's file on Windows, so
      // the second build may fail; the old program then runs again.
      await page.waitForSelector('#build:is([data-state="success"], [data-state="error"])');
      const status = await runThroughPage();
      const lines = await outputLines(page);
      assert.ok(lines.every((l) => l.text === '둘째 실행') || lines[0].text === '첫 실행 1', JSON.stringify(lines.slice(0, 3)));
      assert.ok(status.state === 'zero' || /중지/.test(status.text), status.text);
    } else {
      assert.equal(await page.isEnabled('#run'), false, '실행 waits while a run goes on');
      await waitForState(page, '#run-status', 'zero', 90000);
      assert.equal((await outputLines(page)).length, 200);
      assert.equal(await page.isEnabled('#run'), true);
    }
  });

  test('long lines, non-ASCII text and markup characters show exactly', async () => {
    const longLine = '가나다라마바사😀'.repeat(800);
    const markup = '<b>굵게?</b> & <script>alert(1)</script> a<b&c';
    await compileThroughPage(`출력 "${longLine}"\n출력 "${markup}"\n반복 3000번 { 오류 "줄 {i} — é ñ 한글" }\n`);
    assert.equal((await runThroughPage()).state, 'zero');
    const lines = await outputLines(page);
    assert.deepEqual(lines.filter((l) => l.stream === 'stdout').map((l) => l.text), [longLine, markup]);
    const stderr = lines.filter((l) => l.stream === 'stderr').map((l) => l.text);
    assert.deepEqual(stderr, Array.from({ length: 3000 }, (_, i) => `줄 ${i + 1} — é ñ 한글`));
    assert.equal(await page.$$eval('#output b, #output script', (found) => found.length), 0, 'output is never markup');
    assert.ok(await page.$$eval('#output .row', (rows) => rows.length) < 200, 'only the rows in sight exist');
  });

  test('100,000 lines: the page against a bare WebSocket client (figures printed, not judged)', async () => {
    const source = '반복 100000번 { 출력 "줄 {i}: 0123456789 abcdefghij" }\n';
    // The bare client: its own connection, counting messages until run_exit.
    const bare = await page.evaluate(async ({ url, source }) => {
      let last = performance.now();
      let maxGap = 0;
      let watching = true;
      const frame = (now) => {
        maxGap = Math.max(maxGap, now - last);
        last = now;
        if (watching) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const socket = new WebSocket(url);
      await new Promise((resolve, reject) => { socket.onopen = resolve; socket.onerror = reject; });
      let started = 0;
      let lines = 0;
      const ms = await new Promise((resolve) => {
        socket.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.type === 'compile_success') {
            started = performance.now();
            socket.send('{"type":"run"}');
          } else if (m.type === 'stdout') lines++;
          else if (m.type === 'run_exit') resolve(performance.now() - started);
        };
        socket.send(JSON.stringify({ type: 'compile', code: source }));
      });
      socket.close();
      watching = false;
      return { ms, lines, maxGap };
    }, { url: relay.url, source });
    assert.equal(bare.lines, 100000, 'the bare client got every line');
    const bareMs = bare.ms;

    await compileThroughPage(source);
    // The same browser's frames with nothing to do, for comparison.
    const idleGap = await page.evaluate(() => new Promise((resolve) => {
      let last = performance.now();
      let maxGap = 0;
      const end = last + 2000;
      const frame = (now) => {
        maxGap = Math.max(maxGap, now - last);
        last = now;
        if (now < end) requestAnimationFrame(frame); else resolve(maxGap);
      };
      requestAnimationFrame(frame);
    }));
    const figures = await page.evaluate(async () => {
      const { client, output } = window.playground;
      const longTasks = [];
      const observer = new PerformanceObserver((list) => longTasks.push(...list.getEntries().map((e) => e.duration)));
      try { observer.observe({ type: 'longtask' }); } catch { /* not offered */ }
      let last = performance.now();
      let maxGap = 0;
      let watching = true;
      const gaps = [];
      const frame = (now) => {
        if (now - last > 50) gaps.push(`${Math.round(now - last)} ms at line ${output.lineCount}`);
        maxGap = Math.max(maxGap, now - last);
        last = now;
        if (watching) requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      const started = performance.now();
      const ended = new Promise((resolve) => client.addEventListener('runend', resolve, { once: true }));
      document.getElementById('run').click();
      await ended;
      // Shown: the last line is in a rendered row.
      await new Promise((resolve) => {
        const check = () => (document.querySelector('#output .row:last-child .text')?.textContent === '줄 100000: 0123456789 abcdefghij'
          ? resolve() : requestAnimationFrame(check));
        check();
      });
      const ms = performance.now() - started;
      watching = false;
      observer.disconnect();
      return { ms, maxGap, gaps, lines: output.lineCount, longTasks: longTasks.length, longestTask: Math.max(0, ...longTasks) };
    });
    assert.equal(figures.lines, 100000);
    console.log(`100,000 lines: page ${(figures.ms / 1000).toFixed(2)} s, bare WebSocket client ${(bareMs / 1000).toFixed(2)} s ` +
      `(ratio ${(figures.ms / bareMs).toFixed(2)}); longest gap between frames ${figures.maxGap.toFixed(0)} ms; ` +
      `${figures.longTasks} long tasks, the longest ${figures.longestTask.toFixed(0)} ms; ` +
      `an idle page's longest gap ${idleGap.toFixed(0)} ms, the bare client's ${bare.maxGap.toFixed(0)} ms`);
    if (figures.gaps.length) console.log(`gaps over 50 ms: ${figures.gaps.join(', ')}`);
  });

  test('a page from a refused origin (http://127.0.0.1) says so and stops trying', async () => {
    const before = (agent.stderr.match(/origin not allowed/g) ?? []).length;
    const refused = await openPage(pageUrl('127.0.0.1'));
    try {
      await waitForState(refused, '#connection', 'refused');
      // Given up: the button to try again shows, and no more tries come.
      await refused.waitForSelector('#reconnect:not([hidden])', { timeout: 60000 });
      assert.match(await refused.textContent('#connection-hint'), /http:\/\/localhost:3000/);
      assert.equal(await refused.isEnabled('#compile'), false);
      await waitForLog(() => (agent.stderr.match(/origin not allowed/g) ?? []).length - before === 3);
    } finally {
      await refused.close();
    }
  });

  test('an agent killed mid-run: the run ends, the page says not running, then comes back', async () => {
    await compileThroughPage('출력 "시작"\n대기 60000\n');
    await page.click('#run');
    await page.waitForFunction(() => window.playground.output.lineCount > 0);
    await agent.stop();
    await waitForState(page, '#run-status', 'failed');
    assert.equal(await page.textContent('#exit-status'), '에이전트와의 연결이 끊겨 실행 결과를 알 수 없습니다');
    await waitForState(page, '#connection', 'not-running');
    assert.match(await page.textContent('#connection-hint'), /에이전트를 시작하세요/);
    agent = await startAgent(dirs);
    await waitForState(page, '#connection', 'connected', 90000);
    await compileThroughPage('출력 "다시 연결됨"');
    assert.equal((await runThroughPage()).state, 'zero');
  });

  test('no script errors on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});

async function waitForLog(ready, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`the agent's log did not get there:\n${agent.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
