// The playground page in a real browser against the real agent: compile and
// run through the page, streamed lines on both streams, exit statuses, the
// agent's own texts, long and non-ASCII output, a refused origin, and
// reconnecting after the agent comes back. Leaves a screenshot in
// build/e2e/screenshot.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './browser.js';
import { prepareAgentDir, repoRoot, startAgent, startPageServer } from './services.js';

const screenshotPath = path.join(repoRoot, 'build/e2e/screenshot.png');

let dirs;
let agent;
let pageServer;
let browser;
let page;
const pageErrors = [];

before(async () => {
  dirs = prepareAgentDir();
  agent = await startAgent(dirs);
  pageServer = await startPageServer();
  browser = await launchBrowser();
  page = await openPage(`http://localhost:${pageServer.port}/`);
});

after(async () => {
  await browser?.close();
  await pageServer?.server.stop();
  await agent?.stop();
  if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
});

async function openPage(url) {
  const p = await browser.context.newPage();
  p.on('pageerror', (err) => pageErrors.push(`${url}: ${err.message}`));
  // A failed WebSocket is logged by the browser itself: expected while the
  // agent is away or refuses the origin, and shown on the page.
  p.on('console', (m) => {
    if (m.type() === 'error' && !/^WebSocket connection to .* failed/.test(m.text())) {
      pageErrors.push(`${url}: console: ${m.text()}`);
    }
  });
  await p.goto(url);
  return p;
}

const waitForState = (p, selector, state, timeout = 30000) =>
  p.waitForSelector(`${selector}[data-state="${state}"]`, { timeout });

// The output as the page shows it: one entry per line, with its stream.
function outputLines(p) {
  return p.$$eval('#output > span', (runs) => runs.flatMap((run) =>
    run.textContent.split('\n').slice(0, -1).map((text) => ({ stream: run.className, text }))));
}

async function compileThroughPage(source) {
  await page.fill('#source', source);
  await page.click('#compile');
  await page.waitForSelector('#build:is([data-state="success"], [data-state="error"])', { timeout: 60000 });
}

async function runThroughPage() {
  await page.click('#run');
  await page.waitForSelector('#exit-status:is([data-state="zero"], [data-state="nonzero"])', { timeout: 60000 });
  return page.textContent('#exit-status');
}

describe('the playground page with the real agent', () => {
  test('connects from http://localhost', async () => {
    await waitForState(page, '#connection', 'connected');
    assert.equal(await page.isEnabled('#compile'), true);
  });

  test('compiles, then streams stdout and stderr line by line and shows the exit status', async () => {
    await waitForState(page, '#connection', 'connected');
    await compileThroughPage(
      '출력 "안녕하세요, 파로!"\n반복 3번 {\n  출력 "{i}번째 줄"\n  대기 600\n}\n오류 "경고: 표준 오류로 가는 줄"\n종료 3\n');
    assert.equal(await page.getAttribute('#build', 'data-state'), 'success');
    assert.match(await page.textContent('#build-status'), /^컴파일 성공 \(\d+\.\d\d초\)$/);
    assert.match(await page.textContent('#build-path'), /paro-playground[\\/]playground\.exe$/);

    await page.click('#run');
    // The first lines show while the program still waits between them.
    await page.waitForFunction(() => document.getElementById('output').textContent.includes('1번째 줄'));
    assert.equal(await page.getAttribute('#exit-status', 'data-state'), 'running');
    await waitForState(page, '#exit-status', 'nonzero');
    assert.equal(await page.textContent('#exit-status'), '종료 코드 3');
    assert.deepEqual(await outputLines(page), [
      { stream: 'stdout', text: '안녕하세요, 파로!' },
      { stream: 'stdout', text: '1번째 줄' },
      { stream: 'stdout', text: '2번째 줄' },
      { stream: 'stdout', text: '3번째 줄' },
      { stream: 'stderr', text: '경고: 표준 오류로 가는 줄' },
    ]);
    const colours = await page.$$eval('#output > span', (runs) => runs.map((r) => getComputedStyle(r).color));
    assert.notEqual(colours[0], colours[colours.length - 1], 'stdout and stderr look different');

    fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath });
  });

  test('a run that exits with 0 (no code on the wire) shows status 0', async () => {
    await compileThroughPage('print "done"');
    assert.equal(await runThroughPage(), '종료 코드 0');
    assert.deepEqual(await outputLines(page), [{ stream: 'stdout', text: 'done' }]);
  });

  test('the agent\'s and the compiler\'s Korean texts show as they come', async () => {
    await compileThroughPage('출력 "ok"\nfoo "x"\n');
    assert.equal(await page.getAttribute('#build', 'data-state'), 'error');
    assert.equal(await page.textContent('#build-errors'), "playground.파로:2: 알 수 없는 명령 'foo'\n");
    assert.equal(await page.isVisible('#build-errors'), true);

    // A new page is a new connection, with nothing compiled on it yet.
    await page.reload();
    await waitForState(page, '#connection', 'connected');
    await page.click('#run');
    await page.waitForSelector('#output > span.stderr');
    assert.deepEqual(await outputLines(page), [{ stream: 'stderr', text: '컴파일된 파일이 없습니다' }]);
  });

  test('long lines, many lines, non-ASCII text and markup characters show exactly', async () => {
    const longLine = '가나다라마바사😀'.repeat(800);
    const markup = '<b>굵게?</b> & <script>alert(1)</script> a<b&c';
    await compileThroughPage(`출력 "${longLine}"\n출력 "${markup}"\n반복 3000번 { 오류 "줄 {i} — é ñ 한글" }\n`);
    assert.equal(await runThroughPage(), '종료 코드 0');
    // The two streams are read apart, so only the order within each counts.
    const lines = await outputLines(page);
    const stdout = lines.filter((l) => l.stream === 'stdout').map((l) => l.text);
    const stderr = lines.filter((l) => l.stream === 'stderr').map((l) => l.text);
    assert.deepEqual(stdout, [longLine, markup]);
    assert.equal(stderr.length, 3000);
    stderr.forEach((text, i) => assert.equal(text, `줄 ${i + 1} — é ñ 한글`));
    assert.equal(await page.$$eval('#output b, #output script', (found) => found.length), 0, 'output is never markup');
    // Lines are added in batches, not one element each.
    assert.ok(await page.$$eval('#output > span', (runs) => runs.length) < 3002);
  });

  test('the same page from a refused origin (http://127.0.0.1) cannot connect', async () => {
    const refused = await openPage(`http://127.0.0.1:${pageServer.port}/`);
    try {
      await waitForState(refused, '#connection', 'disconnected');
      assert.equal(await refused.isVisible('#origin-hint'), true);
      assert.match(await refused.textContent('#origin-hint'), /http:\/\/localhost:3000/);
      await waitForLog(/WebSocket upgrade failed: websocket: .*origin/);
      assert.equal(await refused.isEnabled('#compile'), false);
    } finally {
      await refused.close();
    }
  });

  test('reconnects by itself when the agent comes back', async () => {
    await agent.stop();
    await waitForState(page, '#connection', 'disconnected');
    agent = await startAgent(dirs);
    await waitForState(page, '#connection', 'connected', 60000);
    await compileThroughPage('출력 "다시 연결됨"');
    assert.equal(await runThroughPage(), '종료 코드 0');
  });

  test('no script errors and no failed loads on the page', () => {
    assert.deepEqual(pageErrors, []);
  });
});

async function waitForLog(re, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  while (!re.test(agent.stderr)) {
    if (Date.now() > end) throw new Error(`no log line matching ${re} in:\n${agent.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
