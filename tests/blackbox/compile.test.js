// The compile request: workspace, compiler lookup, and every reply.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  compileOn, compileOnFreshAgent, sharedAgentAndClient, installCompiler, isWindows, runOn, underWine, withAgentAndClient,
} from './harness.js';

describe('compile', () => {
  const shared = sharedAgentAndClient();
  let agent;
  let client;
  before(() => ({ agent, client } = shared));

  test('a successful build reports its time with two decimals and the executable path', async () => {
    const done = await compileOn(client, 'out hi');
    assert.deepEqual(Object.keys(done.json), ['type', 'data', 'exe_path']);
    assert.equal(done.json.type, 'compile_success');
    assert.match(done.json.data, /^컴파일 성공 \(0\.\d\d초\)$/);
    assert.equal(done.json.exe_path, agent.exePath);
    assert.ok(fs.existsSync(path.join(agent.workDir, 'playground.exe')));
  });

  test('the build time is the compiler\'s run time', async () => {
    // At least the compiler's 1.234 s, and no more than the test saw pass
    // from sending the request to the reply: a busy machine stretches both
    // alike, so no fixed upper bound.
    const sent = Date.now();
    const done = await compileOn(client, '@sleep 1234\nout hi');
    const seen = (Date.now() - sent) / 1000;
    const seconds = Number(done.json.data.match(/^컴파일 성공 \((\d+\.\d\d)초\)$/)[1]);
    assert.ok(seconds >= 1.23 && seconds <= seen + 0.01, `${done.json.data} in ${seen} s`);
  });

  test('the source is written byte for byte and the compiler gets --no-pause and its path', async () => {
    const source = '@args\n@exit 1\n# 파로 소스 \r\n\t"quotes" \\ back\\slash\n';
    const done = await compileOn(client, source);
    assert.equal(done.json.type, 'compile_error');
    const srcPath = isWindows ? agent.exePath.replace('playground.exe', 'playground.파로') : path.join(agent.workDir, 'playground.파로');
    const workDir = isWindows ? agent.exePath.replace('\\playground.exe', '') : agent.workDir;
    assert.equal(done.json.errors, `--no-pause\n${srcPath}\n${workDir}\n`);
    assert.equal(fs.readFileSync(path.join(agent.workDir, 'playground.파로'), 'utf8'), source);
  });

  test('a missing or null code compiles the empty text', async () => {
    for (const request of ['{"type":"compile"}', '{"type":"compile","code":null}']) {
      client.send(request);
      assert.equal((await client.nextRaw()).raw, '{"type":"compile_start"}');
      assert.equal((await client.next()).type, 'compile_success');
      assert.equal(fs.readFileSync(path.join(agent.workDir, 'playground.파로'), 'utf8'), '');
    }
  });

  test('failures give the compiler\'s output or the failure text', async () => {
    const cases = [
      ['diagnostics and status 1', '@print first line\n@eprint second: 파로 <&>\n@print third\n@exit 1', { errors: 'first line\nsecond: 파로 <&>\nthird\n' }],
      ['silent failure', '@exit 1', { raw: '{"type":"compile_error"}' }],
      ['a compile error of the language', 'out ok\nfrobnicate', { errors: "playground.파로:2: unknown command 'frobnicate'\n" }],
    ];
    for (const [name, source, expected] of cases) {
      const done = await compileOn(client, source);
      if (expected.raw) assert.equal(done.raw, expected.raw, name);
      else assert.deepEqual(done.json, { type: 'compile_error', errors: expected.errors }, name);
    }
  });

  test('status 0 without an executable gives the completed-but-missing text and the output', async () => {
    const done = await compileOn(client, '@print note\n@noexe');
    assert.equal(done.json.type, 'compile_error');
    const prefix = '컴파일은 완료되었으나 출력 파일을 찾을 수 없습니다: ';
    assert.ok(done.json.errors.startsWith(prefix), done.json.errors);
    assert.ok(done.json.errors.endsWith('\nnote\n'), done.json.errors);
    const reason = done.json.errors.slice(prefix.length, -'\nnote\n'.length);
    assert.ok(reason.includes(agent.exePath), reason);
  });

  test('a failed build leaves no older executable to run', async () => {
    assert.equal((await compileOn(client, 'out old')).json.type, 'compile_success');
    assert.equal((await compileOn(client, '@exit 1')).json.type, 'compile_error');
    assert.ok(!fs.existsSync(path.join(agent.workDir, 'playground.exe')));
    client.send({ type: 'run' });
    const msg = await client.next();
    assert.equal(msg.type, 'stderr');
    assert.ok(msg.data.endsWith('\n'));
    assert.ok(msg.data.includes(agent.exePath), msg.data);
    // Windows adds what to do about a program that has gone.
    if (isWindows) assert.match((await client.next()).data, /^실행할 파일이 없습니다\. /);
    await client.expectSilence(500);
  });

  test('a ping sent during a compile is answered after its final message', async () => {
    client.send({ type: 'compile', code: '@sleep 700\nout x' });
    client.send({ type: 'ping' });
    const messages = [await client.next(), await client.next(), await client.next()];
    assert.deepEqual(messages.map((m) => m.type), ['compile_start', 'compile_success', 'pong']);
  });

  test('run starts the last successful build', async () => {
    assert.equal((await compileOn(client, 'out kept')).json.type, 'compile_success');
    const messages = await runOn(client);
    assert.deepEqual(messages, [{ type: 'stdout', data: 'kept\n' }, { type: 'run_exit' }]);
  });
});

describe('compiler lookup', () => {
  const cases = [
    { name: 'compiler.exe is preferred', beside: ['compiler.exe', '네이티브컴파일러.exe'], picked: 'compiler.exe' },
    { name: 'the second name serves alone', beside: ['네이티브컴파일러.exe'], picked: '네이티브컴파일러.exe' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const done = await compileOnFreshAgent({ compilers: c.beside }, '@self\n@exit 1');
      assert.equal(done.json.errors, c.picked + (isWindows ? '' : '') + '\n');
    });
  }

  test('with no compiler anywhere the not-found text is sent', async () => {
    const done = await compileOnFreshAgent({ compilers: [], env: isWindows ? {} : { PATH: '/nonexistent' } }, 'out x');
    assert.equal(done.raw, '{"type":"compile_error","errors":"네이티브컴파일러를 찾을 수 없습니다"}');
  });
});

// The search path of a Wine process comes from the prefix, so these run on Linux.
describe('compiler lookup on the search path', { skip: isWindows && 'a POSIX search path' }, () => {
  // Each case: the compilers put in the agent's current directory and in
  // another directory, PATH made of the two, and the compiler that answers
  // (it prints its own name) or the not-found text.
  const cases = [
    { what: 'a compiler in an absolute PATH entry is used',
      inOther: ['네이티브컴파일러.exe'], path: (cwd, other) => `/nonexistent:${other}`, picked: '네이티브컴파일러.exe\n' },
    { what: 'a compiler reached through the current directory is refused, the other name is then tried',
      inCwd: ['compiler.exe'], inOther: ['네이티브컴파일러.exe'], path: (cwd, other) => `.:${other}`, picked: '네이티브컴파일러.exe\n' },
    { what: 'a refused match stands even when a later entry holds another file of that name',
      inCwd: ['compiler.exe'], inOther: ['compiler.exe'], path: (cwd, other) => `:${other}`, picked: '네이티브컴파일러를 찾을 수 없습니다' },
    { what: 'a refused match is used when a later absolute entry reaches the same file',
      inCwd: ['compiler.exe'], path: (cwd) => `.:${cwd}`, picked: 'compiler.exe\n' },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const cwd = fs.mkdtempSync('/tmp/paro-cwd-');
      const other = fs.mkdtempSync('/tmp/paro-path-');
      for (const name of c.inCwd ?? []) installCompiler(cwd, name);
      for (const name of c.inOther ?? []) installCompiler(other, name);
      const done = await compileOnFreshAgent({ compilers: [], cwd, env: { PATH: c.path(cwd, other) } }, '@self\n@exit 1');
      assert.equal(done.json.errors, c.picked);
    });
  }
});

describe('workspace safety', { skip: isWindows && 'POSIX permissions of a shared temporary directory' }, () => {
  // Whoever holds the fixed name (another user, or anything that is not a
  // private directory of ours) cannot stop the learner: the name is left
  // alone and a per-user one beside it serves, said once in the log.
  const otherUser = process.getuid?.() === 0 ? 65534 : null;
  const cases = [
    ['a symlink', (dir, target) => fs.symlinkSync(target, dir)],
    ['a directory others can write to', (dir) => { fs.mkdirSync(dir); fs.chmodSync(dir, 0o777); }],
    ['a file', (dir) => fs.writeFileSync(dir, 'x')],
    ...(otherUser === null ? [] : [
      ['a private directory of another user', (dir) => { fs.mkdirSync(dir, { mode: 0o700 }); fs.chownSync(dir, otherUser, otherUser); }],
      ['a symlink of another user', (dir, target) => { fs.symlinkSync(target, dir); fs.lchownSync(dir, otherUser, otherUser); }],
    ]),
  ];
  for (const [name, plant] of cases) {
    test(`an existing workspace that is ${name} is left alone, and a per-user one serves`, async () => {
      const target = fs.mkdtempSync('/tmp/paro-target-');
      let before;
      const plantWorkspace = (agent) => {
        plant(agent.workDir, target);
        before = fs.lstatSync(agent.workDir);
      };
      await withAgentAndClient({}, async ({ agent, client }) => {
        const perUser = `${agent.workDir}-${process.getuid()}`;
        for (const word of ['one', 'two']) {
          const done = await compileOn(client, `out ${word}`);
          assert.equal(done.json.type, 'compile_success', done.raw);
          assert.equal(done.json.exe_path, path.join(perUser, 'playground.exe'));
          assert.deepEqual(await runOn(client), [{ type: 'stdout', data: `${word}\n` }, { type: 'run_exit' }]);
        }
        assert.equal(fs.statSync(perUser).mode & 0o777, 0o700);
        const now = fs.lstatSync(agent.workDir);
        assert.equal(now.mode, before.mode);
        assert.equal(now.uid, before.uid);
        assert.deepEqual(fs.readdirSync(target), []);
        const said = agent.stderrText().split('\n').filter((line) => line.includes('작업 디렉토리로'));
        assert.equal(said.length, 1, agent.stderrText());
        assert.ok(said[0].endsWith(`작업 디렉토리로 ${perUser} 을(를) 씁니다: mkdir ${agent.workDir}: ${reasonOf(name)}`), said[0]);
      }, plantWorkspace);
    });
  }

  function reasonOf(name) {
    if (name.includes('symlink')) return 'is a symbolic link, not a private directory';
    if (name.includes('file')) return 'exists and is not a directory';
    if (name.includes('another user')) return 'is a directory owned by another user';
    return 'is a directory writable by group or others';
  }

  test('when the per-user name is held too, a directory made at random serves, and the log names it', async () => {
    const plantBoth = (agent) => {
      fs.writeFileSync(agent.workDir, 'x');
      fs.writeFileSync(`${agent.workDir}-${process.getuid()}`, 'x');
    };
    await withAgentAndClient({ env: { XDG_RUNTIME_DIR: '' } }, async ({ agent, client }) => {
      const done = await compileOn(client, 'out x');
      assert.equal(done.json.type, 'compile_success', done.raw);
      const dir = path.dirname(done.json.exe_path);
      assert.match(dir, new RegExp(`^${agent.tmpDir}/paro-playground-[A-Za-z0-9]{6}$`));
      assert.deepEqual(await runOn(client), [{ type: 'stdout', data: 'x\n' }, { type: 'run_exit' }]);
      await agent.waitForLog(/작업 디렉토리로 /);
      assert.ok(agent.stderrText().includes(`작업 디렉토리로 ${dir} 을(를) 씁니다: mkdir ${agent.workDir}: exists and is not a directory; `
        + `mkdir ${agent.workDir}-${process.getuid()}: exists and is not a directory`), agent.stderrText());
    }, plantBoth);
  });

  test('a fresh workspace is private', async () => {
    await withAgentAndClient({}, async ({ agent, client }) => {
      await compileOn(client, 'out x');
      assert.equal(fs.statSync(agent.workDir).mode & 0o777, 0o700);
    });
  });

  test('a source path that cannot be written gives the save failure', async () => {
    const blockSourcePath = (agent) => {
      fs.mkdirSync(agent.workDir, { mode: 0o700 });
      fs.mkdirSync(path.join(agent.workDir, 'playground.파로'));
    };
    await withAgentAndClient({}, async ({ client }) => {
      const done = await compileOn(client, 'out x');
      assert.ok(done.json.errors.startsWith('파일 저장 실패: '), done.json.errors);
      assert.ok(done.json.errors.includes('playground.파로'), done.json.errors);
    }, blockSourcePath);
  });
});

// A Wine process takes PATH from the prefix's registry, so these set it there.
describe('compiler lookup on the search path under Wine', { skip: !underWine && (isWindows ? 'sets PATH in a Wine prefix\'s registry' : true) }, () => {
  const winePath = (unixPath) => 'Z:' + unixPath.replace(/\//g, '\\');
  const setUserPath = (value) => {
    const args = value === null
      ? ['reg', 'delete', 'HKCU\\Environment', '/v', 'PATH', '/f']
      : ['reg', 'add', 'HKCU\\Environment', '/v', 'PATH', '/d', value, '/f'];
    try { execFileSync('wine', args, { stdio: 'ignore' }); } catch { /* deleting what is not there */ }
  };

  async function compileWith(agentOptions, source) {
    return (await compileOnFreshAgent({ compilers: [], ...agentOptions }, source)).json.errors;
  }

  test('PATH, the current directory and NoDefaultCurrentDirectoryInExePath', async () => {
    const onPath = fs.mkdtempSync('/tmp/paro-path-');
    const cwd = fs.mkdtempSync('/tmp/paro-cwd-');
    try {
      installCompiler(onPath, '네이티브컴파일러.exe');
      setUserPath(winePath(onPath));
      assert.equal(await compileWith({}, '@self\n@exit 1'), '네이티브컴파일러.exe\n', 'found through PATH');

      installCompiler(cwd, 'compiler.exe');
      assert.equal(await compileWith({ cwd }, '@self\n@exit 1'), '네이티브컴파일러.exe\n',
        'compiler.exe in the current directory is refused, the other name is looked up');

      fs.rmSync(path.join(onPath, '네이티브컴파일러.exe'));
      installCompiler(onPath, 'compiler.exe');
      assert.equal(await compileWith({ cwd }, 'out x'), '네이티브컴파일러를 찾을 수 없습니다',
        'a refused match stands although PATH holds another compiler.exe');
      assert.equal(await compileWith({ cwd, env: { NoDefaultCurrentDirectoryInExePath: '' } }, '@self\n@exit 1'),
        'compiler.exe\n', 'without the implicit current directory the PATH entry serves');
    } finally {
      setUserPath(null);
    }
  });
});
