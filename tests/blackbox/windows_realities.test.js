// What the learner hears when the PC stands in the agent's way, and a
// recompile while the last program still runs. The cases that Wine can
// show run here; the rest (another account's agent, reserved ports,
// AppLocker, Smart App Control, Defender) are decided in unit tables
// (tests/unit/notices_test.cpp).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { compileOn, isWindows, runOn, startAgent, windowsPathOf, withAgentAndClient } from './harness.js';

const NO_COMPILER = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} 네이티브컴파일러\(compiler\.exe 또는 네이티브컴파일러\.exe\)를 에이전트가 있는 폴더\((.*)\)에서도 PATH에서도 찾지 못했습니다\. 컴파일러를 이 폴더에 두기 전까지는 컴파일이 실패합니다\. /m;

describe('no compiler at start', () => {
  test('an agent with no compiler beside it or on PATH says where it looked, once, before any compile', async () => {
    const agent = await startAgent({ compilers: [] });
    try {
      await agent.waitForLog(NO_COMPILER);
      const [, dir] = agent.stderrText().match(NO_COMPILER);
      assert.equal(dir, isWindows ? windowsPathOf(agent.agentDir) : agent.agentDir);
      assert.equal(agent.stderrText().split('\n').filter((l) => NO_COMPILER.test(l)).length, 1);
    } finally {
      await agent.stop();
    }
  });

  test('with a compiler beside the agent nothing is said', async () => {
    await withAgentAndClient({}, async ({ agent, client }) => {
      // The line would come before the agent listens; a compile later is
      // surely after it.
      const done = await compileOn(client, 'out x');
      assert.equal(done.json.type, 'compile_success');
      assert.doesNotMatch(agent.stderrText(), /네이티브컴파일러\(/);
    });
  });
});

describe('the account the agent runs as', () => {
  // Under Wine every process runs with administrator rights; another
  // account's agent cannot be made there (its line is checked in the unit
  // tables). Linux has neither line.
  test(isWindows ? 'an agent with administrator rights says once that it needs none' : 'nothing is said on Linux', async () => {
    await withAgentAndClient({}, async ({ agent, client }) => {
      assert.equal((await compileOn(client, 'out x')).json.type, 'compile_success');
      const lines = agent.stderrText().split('\n').filter((l) => / 에이전트가 (관리자 권한으로|이 Windows에 로그인한)/.test(l));
      assert.deepEqual(lines.map((l) => l.slice('2026/01/31 14:05:09 '.length)),
        isWindows ? ['에이전트가 관리자 권한으로 실행되었습니다. 관리자 권한은 필요 없으니 다음부터는 그냥 두 번 클릭해 실행하세요.'] : []);
    });
  });
});

describe('Windows: a program that cannot be started', { skip: !isWindows && 'Windows only' }, () => {
  const DEFENDER_HINT = '실행할 파일이 없습니다. 다른 페이지의 컴파일이 지웠거나 Windows 보안(Microsoft Defender)이 격리했을 수 있습니다. 다시 컴파일해 보고, 또 없어지면 Windows 보안의 \'보호 기록\'을 확인하세요.';
  const FAILED_COMPILE_HINT = '실행할 파일이 없습니다. 이 페이지의 마지막 컴파일이 실패해 프로그램이 만들어지지 않았습니다. 오류를 고친 뒤 다시 컴파일하세요.';

  // The start failure, then the hint, on the page and in the log.
  async function runWithoutProgram(agent, client, hint) {
    client.send({ type: 'run' });
    const failure = await client.next();
    assert.equal(failure.type, 'stderr');
    assert.ok(failure.data.startsWith(`start ${agent.exePath}: `), failure.data);
    assert.deepEqual(await client.next(), { type: 'stderr', data: `${hint}\n` });
    await agent.waitForLog(new RegExp(` ${hint.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  }

  test('after this page\'s failed compile, the hint says to fix the errors; a program gone after a good compile gets the Defender hint', async () => {
    await withAgentAndClient({}, async ({ agent, client }) => {
      assert.equal((await compileOn(client, 'out x')).json.type, 'compile_success');
      // A failed compile deletes the program the last one built.
      assert.equal((await compileOn(client, '@exit 1')).json.type, 'compile_error');
      await runWithoutProgram(agent, client, FAILED_COMPILE_HINT);

      // Built, then taken away (by a scanner, say) before the run.
      assert.equal((await compileOn(client, 'out x')).json.type, 'compile_success');
      fs.unlinkSync(path.join(agent.workDir, 'playground.exe'));
      await runWithoutProgram(agent, client, DEFENDER_HINT);
    });
  });
});

describe('Windows: a recompile while the last program still runs', { skip: !isWindows && 'Windows only' }, () => {
  test('goes ahead: the running program is moved aside, and what was moved aside is gone at the first compile after it ended', async () => {
    await withAgentAndClient({}, async ({ agent, client }) => {
      const asideFiles = () => fs.readdirSync(agent.workDir).filter((f) => f.startsWith('playground.exe.aside-'));
      // Leftovers of earlier tests in the shared workspace go first.
      assert.equal((await compileOn(client, 'out x')).json.type, 'compile_success');
      assert.deepEqual(asideFiles(), []);

      assert.equal((await compileOn(client, 'out first\nsleep 20000\nout first done')).json.type, 'compile_success');
      client.send({ type: 'run' });
      assert.deepEqual(await client.next(60000), { type: 'stdout', data: 'first\n' });

      const second = await compileOn(client, 'out second');
      assert.equal(second.json.type, 'compile_success', second.raw);
      assert.equal(second.json.exe_path, agent.exePath, 'the fixed name');
      assert.equal(asideFiles().length, 1);
      client.send({ type: 'run' });
      // Both runs' messages interleave; each ends with its own run_exit.
      const seen = [];
      for (let exits = 0; exits < 2;) {
        const m = await client.next(60000);
        seen.push(m);
        if (m.type === 'run_exit') exits++;
      }
      assert.deepEqual(seen, [
        { type: 'stdout', data: 'second\n' }, { type: 'run_exit' },
        { type: 'stdout', data: 'first done\n' }, { type: 'run_exit' },
      ]);

      assert.equal((await compileOn(client, 'out third')).json.type, 'compile_success');
      assert.deepEqual(asideFiles(), []);
    });
  });
});
