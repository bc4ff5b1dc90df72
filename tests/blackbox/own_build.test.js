// After hello each connection compiles in a folder of its own and runs its
// own build, never another tab's; the folder goes once the connection has
// gone and no program of it still runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { compileOn, connect, isWindows, runOn, sleep, startAgent } from './harness.js';

async function helloPage() {
  const page = await connect();
  page.send({ type: 'hello' });
  assert.equal((await page.next()).type, 'hello');
  return page;
}

async function build(page, source) {
  const done = await compileOn(page, source);
  assert.equal(done.json.type, 'compile_success', done.raw);
  return done.json.exe_path;
}

// The folder of a reported exe_path, as this machine reaches it.
function folderOf(agent, exePath) {
  const parts = exePath.split(/[\\/]/);
  return path.join(agent.workDir, parts.at(-2));
}

async function waitUntilGone(dir, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  while (fs.existsSync(dir) && Date.now() < end) await sleep(20);
  return !fs.existsSync(dir);
}

describe('own build', () => {
  test('two pages alternating compile and run each run their own program', async () => {
    const agent = await startAgent();
    try {
      const a = await helloPage();
      const b = await helloPage();
      const folders = new Set();
      for (let i = 0; i < 20; i++) {
        // Both build before either runs: a shared workspace would hand A
        // the program B built last.
        const exeA = await build(a, `out A${i}`);
        const exeB = await build(b, `out B${i}`);
        assert.notEqual(exeA, exeB);
        assert.match(exeA, /playground\.exe$/);
        folders.add(folderOf(agent, exeA)).add(folderOf(agent, exeB));
        a.send({ type: 'run' });
        b.send({ type: 'run' });
        const [runA, runB] = await Promise.all([
          a.until((m) => m.type === 'run_exit'), b.until((m) => m.type === 'run_exit')]);
        assert.deepEqual(runA, [{ type: 'stdout', data: `A${i}\n` }, { type: 'run_exit' }], `round ${i}`);
        assert.deepEqual(runB, [{ type: 'stdout', data: `B${i}\n` }, { type: 'run_exit' }], `round ${i}`);
      }
      assert.equal(folders.size, 2, 'one folder per connection for its whole life');
      a.close();
      b.close();
    } finally {
      await agent.stop();
    }
  });

  test('a run after hello starts no build from before it; a page without hello keeps the shared workspace', async () => {
    const agent = await startAgent();
    try {
      const page = await connect();
      const shared = await build(page, 'out shared');
      assert.equal(shared, agent.exePath);
      page.send({ type: 'hello' });
      assert.equal((await page.next()).type, 'hello');
      page.send({ type: 'run' });
      assert.equal((await page.nextRaw()).raw, '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}');
      assert.equal((await page.nextRaw()).raw, '{"type":"run_exit","data":"start_failed","code":-1}');
      const own = await build(page, 'out own');
      assert.notEqual(own, shared);
      assert.deepEqual(await runOn(page), [{ type: 'stdout', data: 'own\n' }, { type: 'run_exit' }]);

      const plain = await connect();
      assert.equal(await build(plain, 'out plain'), agent.exePath);
      assert.deepEqual(await runOn(plain), [{ type: 'stdout', data: 'plain\n' }, { type: 'run_exit' }]);
      plain.close();
      page.close();
    } finally {
      await agent.stop();
    }
  });

  test('the folder goes once the connection has gone and its program has ended', async () => {
    const agent = await startAgent();
    try {
      const page = await helloPage();
      const folder = folderOf(agent, await build(page, 'out started\nsleep 3000\nout done'));
      assert.ok(fs.existsSync(folder), folder);
      page.send({ type: 'run' });
      assert.deepEqual(await page.next(), { type: 'stdout', data: 'started\n' });
      const started = Date.now();
      page.close();
      // The program goes on without its page, 3 s from its start; the
      // folder waits for it. Looked at only while the program surely runs.
      await sleep(200);
      const present = fs.existsSync(path.join(folder, 'playground.exe'));
      if (Date.now() - started < 2500) assert.ok(present, 'removed while its program still runs');
      assert.ok(await waitUntilGone(folder), 'the folder is still there');
    } finally {
      await agent.stop();
    }
  });
});
