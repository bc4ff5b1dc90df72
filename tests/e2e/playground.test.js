// The playground page in a real browser against the real agent: compile and
// run through the page, the agent's texts explained, one run at a time,
// every state ending (a run after a failed compile, an agent killed
// mid-run), the connection states (refused, not running, outdated) and
// coming back; typing into a running program; accessibility (axe-core, a
// keyboard-only walk); copying and saving the output.
// Leaves build/e2e/screenshot.png.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { createRequire } from 'node:module';

import { repoRoot, startServices } from './services.js';

const screenshotPath = path.join(repoRoot, 'build/e2e/screenshot.png');
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

let services;
let page;
const pageErrors = [];

before(async () => {
  services = await startServices();
  page = await openPage(services.pageUrl());
});

after(async () => {
  await services?.stop();
});

async function openPage(url) {
  const p = await services.browser.context.newPage();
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
  test('connects from http://localhost, with live regions; the empty output says what will come', async () => {
    await waitForState(page, '#connection', 'connected');
    assert.equal(await page.isEnabled('#compile'), true);
    assert.equal(await page.getAttribute('#build-status', 'aria-live'), 'polite');
    assert.equal(await page.getAttribute('#run-status', 'aria-live'), 'polite');
    // The view rewrites its rows as it scrolls: not live itself; a separate
    // region gets the new lines.
    assert.equal(await page.getAttribute('#output', 'aria-live'), null);
    assert.equal(await page.getAttribute('#output-announcer', 'aria-live'), 'polite');
    assert.equal(await page.isVisible('#output-empty'), true);
    assert.match(await page.textContent('#output-empty'), /실행하면 표준 출력과 표준 오류가 여기에 나옵니다/);
    assert.equal(await page.$$eval('#line-numbers', ([g]) => g.textContent.split('\n').length),
      await page.$eval('#source', (t) => t.value.split('\n').length), 'a number for each line of the editor');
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
    // The two streams come through two pipes with no order between them, so
    // each is checked on its own, and every row is marked by its own stream.
    const shown = await outputLines(page);
    assert.deepEqual(shown.filter((l) => l.stream === 'stdout').map((l) => l.text),
      ['안녕하세요, 파로!', '1번째 줄', '2번째 줄', '3번째 줄']);
    assert.deepEqual(shown.filter((l) => l.stream === 'stderr').map((l) => l.text), ['경고: 표준 오류로 가는 줄']);
    assert.equal(shown.length, 5);
    const marks = await page.$$eval('#output .row', (rows) => rows.map((r) => [r.classList.contains('stderr'), r.querySelector('.mark').textContent]));
    assert.equal(marks.filter(([isStderr]) => isStderr).length, 1);
    for (const [isStderr, mark] of marks) assert.equal(mark, isStderr ? '오류' : '');
    assert.equal(await page.isVisible('#output-empty'), false);
    // Screen readers heard the lines, appended, a few at a time.
    await page.waitForFunction(() => document.getElementById('output-announcer').textContent.includes('오류: 경고: 표준 오류로 가는 줄'));
    // Taken again, with the sample's answer, where the agent takes input.
    fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath });
  });

  test('a run that exits with 0 (no code on the wire) shows status 0', async () => {
    await compileThroughPage('print "done"');
    assert.deepEqual(await runThroughPage(), { state: 'zero', text: '정상 종료 (종료 코드 0)' });
    assert.deepEqual(await outputLines(page), [{ stream: 'stdout', text: 'done' }]);
  });

  test('a compile error takes the learner to its line; 실행 compiles what the editor shows first', async () => {
    await compileThroughPage('출력 "ok"\n\nfoo "x"\n출력 "끝"\n');
    assert.equal(await page.getAttribute('#build', 'data-state'), 'error');
    assert.equal(await page.textContent('#build-errors'), "playground.파로:3: 알 수 없는 명령 'foo'");
    await page.click('#build-errors button');
    assert.deepEqual(await page.evaluate(() => {
      const t = document.getElementById('source');
      return { focused: document.activeElement === t, selected: t.value.slice(t.selectionStart, t.selectionEnd), line: window.playground.editor.caretLine };
    }), { focused: true, selected: 'foo "x"', line: 3 });

    // 실행 after a failed compile compiles again rather than starting nothing.
    await page.click('#run');
    await waitForState(page, '#run-status', 'failed');
    assert.equal(await page.textContent('#exit-status'), '컴파일하지 못해 실행하지 않았습니다');
    assert.equal(await page.getAttribute('#build', 'data-state'), 'error');

    // A new page is a new connection, with nothing compiled on it yet: 실행 compiles first.
    await page.reload();
    await waitForState(page, '#connection', 'connected');
    assert.match(await page.textContent('#run-reason'), /먼저 컴파일합니다/);
    await page.fill('#source', '출력 "먼저 컴파일"\n');
    assert.deepEqual(await runThroughPage(), { state: 'zero', text: '정상 종료 (종료 코드 0)' });
    assert.equal(await page.getAttribute('#build', 'data-state'), 'success');
    assert.deepEqual(await outputLines(page), [{ stream: 'stdout', text: '먼저 컴파일' }]);
    // The temporary path is out of the way, in a details line.
    assert.match(await page.textContent('#build-status'), /^컴파일 성공/);
    assert.doesNotMatch(await page.textContent('#build-status'), /playground\.exe/);
    assert.match(await page.$eval('#build-path-line', (d) => d.tagName + ' ' + d.textContent), /^DETAILS[\s\S]*playground\.exe/);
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

  test('the sample asks the name: the learner answers in the input line and is greeted; Ctrl+D ends the input', async (t) => {
    await page.reload();
    await waitForState(page, '#connection', 'connected');
    if (!(await page.evaluate(() => window.playground.client.capabilities.has('stdin') && 'canInteract' in window.playground.client))) {
      // Before the agent and the client offer interactive runs: the input
      // line stays off and says why.
      assert.equal(await page.isEnabled('#stdin'), false);
      t.skip('the agent or the client does not offer interactive runs yet');
      return;
    }
    await page.click('#run'); // the sample, compiled first
    await page.waitForFunction(() => window.playground.output.lines().some((l) => l.text === '이름이 무엇인가요?'));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'stdin', 'the input line has the focus');
    await page.keyboard.type('파로');
    await page.keyboard.press('Enter');
    await waitForState(page, '#run-status', 'zero');
    const lines = await outputLines(page);
    assert.deepEqual(lines.slice(0, 3), [
      { stream: 'stdout', text: '이름이 무엇인가요?' },
      { stream: 'stdin', text: '파로' },
      { stream: 'stdout', text: '안녕하세요, 파로님!' },
    ]);
    assert.equal(await page.$eval('#output .row.stdin .mark', (m) => m.textContent), '입력');
    assert.equal(await page.isEnabled('#stdin'), false, 'no input once the run has ended');
    fs.mkdirSync(path.dirname(screenshotPath), { recursive: true });
    await page.screenshot({ path: screenshotPath });

    // The prompt shows before the answer; Ctrl+D gives end-of-file (an empty value).
    await page.fill('#source', 'repeat 2 { eprint "> " 입력 줄\n출력 "[{줄}]" }\n');
    await page.click('#run');
    await page.waitForFunction(() => window.playground.output.lines().some((l) => l.text === '> '));
    await page.fill('#stdin', 'one');
    await page.press('#stdin', 'Enter');
    await page.waitForFunction(() => window.playground.output.lines().filter((l) => l.text === '> ').length === 2);
    await page.press('#stdin', 'Control+d');
    await waitForState(page, '#run-status', 'zero');
    // Each stream keeps its order, but the two pipes are read apart, so the
    // second prompt may show before "[one]" (under Wine it sometimes does).
    // What is certain: the answer shows after the prompt it answers and
    // before what the program made of it.
    const shown = await outputLines(page);
    const texts = (stream) => shown.filter((l) => l.stream === stream).map((l) => l.text);
    assert.deepEqual(texts('stderr'), ['> ', '> ']);
    assert.deepEqual(texts('stdin'), ['one']);
    assert.deepEqual(texts('stdout'), ['[one]', '[]']);
    assert.equal(shown.length, 5);
    const answer = shown.findIndex((l) => l.stream === 'stdin');
    assert.deepEqual(shown[0], { stream: 'stderr', text: '> ' });
    assert.ok(answer < shown.findIndex((l) => l.text === '[one]'), 'the answer shows before what the program printed from it');
  });

  test('keyboard only: compile, run, stop with Escape, copy; focus stays on a button that disables itself', async () => {
    await page.fill('#source', '반복 3000번 {\n  출력 "줄 {i}"\n}\n대기 60000\n');
    await page.focus('#source');
    const tabTo = async (id) => {
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press('Tab');
        if (await page.evaluate((id) => document.activeElement?.id === id, id)) return;
      }
      assert.fail(`Tab never reached #${id}`);
    };
    await tabTo('compile');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#build[data-state="success"]');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'compile', 'focus stays on 컴파일');
    await tabTo('run');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.playground.output.lineCount === 3000);
    if (await page.evaluate(() => window.playground.client.canStop)) {
      await tabTo('stop');
      await page.keyboard.press('Escape');
      await waitForState(page, '#run-status', 'stopped');
      assert.equal(await page.textContent('#exit-status'), '실행을 중지했습니다 (종료 코드 1)');
      // Not a failure's colour: the muted ink, not the red of a failure.
      const colours = await page.evaluate(() => [document.getElementById('run-status'), document.querySelector('.legend .stderr')]
        .map((e) => getComputedStyle(e).color));
      assert.notEqual(colours[0], colours[1]);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'stop', 'focus stays on 중지');
    } else {
      await waitForState(page, '#run-status', 'zero', 90000);
    }
    await tabTo('copy');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('copy-status').textContent.includes('3,000줄'));
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.equal(copied, Array.from({ length: 3000 }, (_, i) => `줄 ${i + 1}\n`).join(''), 'every line, not only those on screen');
  });

  test('a selection in the view copies the selected text; Ctrl+A there copies every line; save gives a file', async () => {
    // The rows in the page start at the top: part of the first rows selected.
    await page.evaluate(() => { document.getElementById('output').scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector('#output .row')?.dataset.index === '0');
    const copy = () => page.evaluate(() => {
      const event = new ClipboardEvent('copy', { clipboardData: new DataTransfer(), bubbles: true, cancelable: true });
      document.querySelector('#output .row').dispatchEvent(event);
      return event.clipboardData.getData('text/plain');
    });
    await page.evaluate(() => {
      const rows = document.querySelectorAll('#output .row .text');
      const range = document.createRange();
      range.setStart(rows[1].firstChild, 2); // "줄 2" from its "2"
      range.setEnd(rows[3].firstChild, 1); // "줄 4" up to its "줄"
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    assert.equal(await copy(), '2\n줄 3\n줄');
    await page.focus('#output');
    await page.keyboard.press('Control+a');
    const all = await copy();
    assert.equal(all.split('\n').length, 3001);
    assert.ok(all.endsWith('줄 3000\n'));

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save')]);
    assert.equal(download.suggestedFilename(), '파로-출력.txt');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), all);
  });

  test('no axe-core violations of serious or critical impact, with output, errors and input on the page', async () => {
    await compileThroughPage('출력 "ok"\nfoo\n');
    await page.addScriptTag({ path: axePath });
    const violations = await page.evaluate(async () => {
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    });
    assert.deepEqual(violations, []);
  });

  test('an agent older than the page needs: the learner is told in Korean where to download the new one', async () => {
    // The page's developer sets the version and the link in index.html.
    const older = await services.browser.context.newPage();
    try {
      // As if index.html said 99.0.0: changed as the parser adds it, before the page's script reads it.
      await older.addInitScript(() => {
        new MutationObserver((records, observer) => {
          const meta = document.querySelector('meta[name="paro-agent-version"]');
          if (!meta) return;
          meta.content = '99.0.0';
          observer.disconnect();
        }).observe(document, { childList: true, subtree: true });
      });
      await older.goto(services.pageUrl());
      await waitForState(older, '#connection', 'outdated');
      assert.match(await older.textContent('#connection'), /너무 오래되었습니다/);
      assert.match(await older.textContent('#connection-hint'), /에이전트 99\.0\.0 이상이 필요합니다/);
      assert.equal(await older.getAttribute('#connection-hint a', 'href'), 'https://playground.paro-lang.dev/agent/');
      assert.equal(await older.textContent('#connection-hint a'), '새 에이전트 내려받기');
    } finally {
      await older.close();
    }
  });

  test('a page from a refused origin (http://127.0.0.1) says so and stops trying', async () => {
    const before = (services.agent.stderr.match(/origin not allowed/g) ?? []).length;
    const refused = await openPage(services.pageUrl('127.0.0.1'));
    try {
      await waitForState(refused, '#connection', 'refused');
      // Given up: the button to try again shows, and no more tries come.
      await refused.waitForSelector('#reconnect:not([hidden])', { timeout: 60000 });
      assert.match(await refused.textContent('#connection-hint'), /http:\/\/localhost:3000/);
      assert.equal(await refused.isEnabled('#compile'), false);
      await waitForLog(() => (services.agent.stderr.match(/origin not allowed/g) ?? []).length - before === 3);
    } finally {
      await refused.close();
    }
  });

  test('an agent killed mid-run: the run ends, the page says not running, then comes back', async () => {
    await compileThroughPage('출력 "시작"\n대기 60000\n');
    await page.click('#run');
    await page.waitForFunction(() => window.playground.output.lineCount > 0);
    await services.agent.stop();
    await waitForState(page, '#run-status', 'failed');
    assert.equal(await page.textContent('#exit-status'), '에이전트와의 연결이 끊겨 실행 결과를 알 수 없습니다');
    await waitForState(page, '#connection', 'not-running');
    assert.match(await page.textContent('#connection-hint'), /에이전트를 시작하세요/);
    await services.startAgentAgain();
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
    if (Date.now() > end) throw new Error(`the agent's log did not get there:\n${services.agent.stderr}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
