// A program that prints 100,000 lines, to the playground page and to bare
// WebSocket clients with and without batched output: lines per second, the
// first line, and the longest gap between animation frames, printed and not
// judged. FIGURES_AGENT_BIN names the agent to measure (the release build,
// as learners run it: a sanitizer build would measure the sanitizer), else
// AGENT_BIN.
import { after, before, describe, test } from 'node:test';

import { startServices } from './services.js';

if (process.env.FIGURES_AGENT_BIN) process.env.AGENT_BIN = process.env.FIGURES_AGENT_BIN;

let services;
let page;

before(async () => {
  services = await startServices();
  page = await services.browser.context.newPage();
  await page.goto(services.pageUrl());
  await page.waitForSelector('#connection[data-state="connected"]', { timeout: 60000 });
});

after(async () => {
  await services?.stop();
});

async function compileThroughPage(source) {
  await page.fill('#source', source);
  await page.click('#compile');
  await page.waitForSelector('#build:is([data-state="success"], [data-state="error"])', { timeout: 60000 });
}

describe('a flood of output', () => {
  test('100,000 lines: the page, and bare WebSocket clients with and without batch (figures printed, not judged)', async () => {
    const source = '반복 100000번 { 출력 "줄 {i}: 0123456789 abcdefghij" }\n';
    // A bare client: its own connection, counting lines until run_exit,
    // watching the frames meanwhile. With batch it says hello first.
    const bare = (batch) => page.evaluate(async ({ url, source, batch }) => {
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
      let firstMs = null;
      let lines = 0;
      let messages = 0;
      let offered = false;
      const ms = await new Promise((resolve) => {
        socket.onmessage = (e) => {
          const m = JSON.parse(e.data);
          if (m.type === 'hello') offered = ` ${m.data ?? ''} `.includes(' batch ');
          else if (m.type === 'compile_success') {
            started = performance.now();
            socket.send('{"type":"run"}');
          } else if (m.type === 'stdout') {
            firstMs ??= performance.now() - started;
            messages++;
            for (let i = m.data.indexOf('\n'); i !== -1; i = m.data.indexOf('\n', i + 1)) lines++;
          } else if (m.type === 'run_exit') resolve(performance.now() - started);
        };
        if (batch) socket.send('{"type":"hello","data":"batch"}');
        socket.send(JSON.stringify({ type: 'compile', code: source }));
      });
      socket.close();
      watching = false;
      return { ms, firstMs, lines, messages, maxGap, offered };
    }, { url: services.relay.url, source, batch });
    // On a machine busy enough, the 30-second limit may end a run early:
    // its figures then say how many lines came, and nothing fails.
    const plain = await bare(false);
    const batched = await bare(true);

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
      let firstMs = null;
      let messages = 0;
      const onMessage = (e) => {
        if (e.detail.type !== 'stdout') return;
        firstMs ??= performance.now() - started;
        messages++;
      };
      client.addEventListener('message', onMessage);
      const ended = new Promise((resolve) => client.addEventListener('runend', resolve, { once: true }));
      document.getElementById('run').click();
      await ended;
      client.removeEventListener('message', onMessage);
      // Shown: the last line is in a rendered row.
      await new Promise((resolve) => {
        const check = () => (document.querySelector('#output .row:last-child .text')?.textContent === output.lines().at(-1)?.text
          ? resolve() : requestAnimationFrame(check));
        check();
      });
      const ms = performance.now() - started;
      watching = false;
      observer.disconnect();
      return { ms, firstMs, maxGap, gaps, messages, lines: output.lineCount, longTasks: longTasks.length, longestTask: Math.max(0, ...longTasks),
        batch: client.capabilities.has('batch') };
    });
    const perSecond = (f) => `${Math.round(f.lines / (f.ms / 1000)).toLocaleString('en-US')} lines/s ` +
      `(${f.lines === 100000 ? 'every line' : `${f.lines} lines, cut by the time limit`}) in ${(f.ms / 1000).toFixed(2)} s, ` +
      `first line ${f.firstMs.toFixed(0)} ms, longest gap between frames ${f.maxGap.toFixed(0)} ms`;
    console.log(`100,000 lines (agent ${batched.offered ? 'offers' : 'does not offer'} batch):\n` +
      `  demo page${figures.batch ? ' (batch)' : ''}: ${perSecond(figures)}; ${figures.longTasks} long tasks, the longest ${figures.longestTask.toFixed(0)} ms (${figures.messages} messages)\n` +
      `  bare page without batch: ${perSecond(plain)} (${plain.messages} messages)\n` +
      `  bare page with batch: ${perSecond(batched)} (${batched.messages} messages)\n` +
      `  demo page against the bare page ${figures.batch ? 'with' : 'without'} batch: ${(figures.ms / (figures.batch ? batched : plain).ms).toFixed(2)}×; ` +
      `an idle page's longest gap between frames ${idleGap.toFixed(0)} ms`);
    if (figures.gaps.length) console.log(`gaps over 50 ms: ${figures.gaps.join(', ')}`);
  });

});
