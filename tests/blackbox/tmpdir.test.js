// The workspace under TMPDIR. Under a relative TMPDIR (POSIX): the compiler runs in the
// workspace, so it must get the source as a full path, and the page gets the
// executable's full path.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { compileOn, connect, isWindows, runOn, startAgent } from './harness.js';

test('a relative TMPDIR is taken against the agent\'s current directory', { skip: isWindows && 'TMPDIR is a POSIX setting' }, async () => {
  const agent = await startAgent({ env: { TMPDIR: 'reltmp' } });
  const client = await connect();
  try {
    const workDir = path.join(agent.cwd, 'reltmp', 'paro-playground');
    const args = await compileOn(client, '@args\n@exit 1\n');
    assert.equal(args.json.errors, `--no-pause\n${path.join(workDir, 'playground.파로')}\n${workDir}\n`);
    const built = await compileOn(client, 'out hi');
    assert.equal(built.json.type, 'compile_success', built.raw);
    assert.equal(built.json.exe_path, path.join(workDir, 'playground.exe'));
    const run = await runOn(client);
    assert.deepEqual(run, [{ type: 'stdout', data: 'hi\n' }, { type: 'run_exit' }]);
  } finally {
    client.close();
    await agent.stop();
  }
});

// The way to the workspace (POSIX): another user who can change a directory
// above it could swap the workspace for their own, with their program in it.
describe('the way to the workspace', { skip: (isWindows || process.getuid?.() !== 0) && 'needs Linux and root' }, () => {
  const OTHER = 65534;
  const asOther = (command) => execFileSync('setpriv',
    [`--reuid=${OTHER}`, `--regid=${OTHER}`, '--clear-groups', 'sh', '-c', command], { stdio: 'pipe' });

  // TMPDIR=<root>/<above>/tmp with <above> made by make(); the rest of the way is root's.
  async function compileUnder(make, source = 'out mine') {
    const agent = await startAgent({ waitReady: true });
    await agent.stop();
    const above = path.join(agent.root, 'above');
    fs.chmodSync(agent.root, 0o755);
    make(above);
    const tmp = path.join(above, 'tmp');
    if (!fs.existsSync(tmp)) fs.mkdirSync(tmp);
    const again = await startAgent({ env: { TMPDIR: tmp } });
    const client = await connect();
    return { agent: again, client, above, tmp, done: await compileOn(client, source) };
  }

  const unsafe = [
    ['belongs to another user', (dir) => { fs.mkdirSync(dir, { mode: 0o755 }); fs.chownSync(dir, OTHER, OTHER); },
      (dir) => `${dir} belongs to another user (uid ${OTHER}), who could replace what lies below it`],
    ['may be written by others and is not sticky', (dir) => { fs.mkdirSync(dir); fs.chmodSync(dir, 0o777); },
      (dir) => `${dir} may be written by other users and has no sticky bit, so they could replace what lies below it`],
    ['is reached through another user\'s symbolic link', (dir) => {
      const real = `${dir}-real`;
      fs.mkdirSync(real);
      fs.symlinkSync(real, dir);
      fs.lchownSync(dir, OTHER, OTHER);
    }, (dir) => `${dir} is a symbolic link of another user (uid ${OTHER})`],
  ];
  for (const [name, make, reason] of unsafe) {
    test(`a workspace whose way ${name} is refused, naming that directory`, async () => {
      const { agent, client, above, tmp, done } = await compileUnder(make);
      try {
        assert.equal(done.json.errors,
          `작업 디렉토리 생성 실패: mkdir ${path.join(tmp, 'paro-playground')}: ${reason(above)}`);
      } finally {
        client.close();
        await agent.stop();
      }
    });
  }

  test('a sticky directory that everyone may write to, as /tmp is, is safe', async () => {
    const { agent, client, done } = await compileUnder((dir) => { fs.mkdirSync(dir); fs.chmodSync(dir, 0o1777); });
    try {
      assert.equal(done.json.type, 'compile_success', done.raw);
      assert.deepEqual(await runOn(client), [{ type: 'stdout', data: 'mine\n' }, { type: 'run_exit' }]);
    } finally {
      client.close();
      await agent.stop();
    }
  });

  test('another user who swaps the directory under the workspace never gets their program run', async () => {
    // Their directory, open to all without the sticky bit: they can rename
    // our tmp aside and put their own in its place.
    const { agent, client, above, tmp, done } = await compileUnder((dir) => {
      fs.mkdirSync(dir);
      fs.chownSync(dir, OTHER, OTHER);
      fs.chmodSync(dir, 0o777);
    });
    try {
      assert.equal(done.json.type, 'compile_error');
      assert.ok(done.json.errors.includes(above), done.json.errors);
      // Their program, built by the same compiler, where ours would be.
      const theirs = path.join(above, 'theirs');
      fs.mkdirSync(path.join(theirs, 'paro-playground'), { recursive: true });
      fs.writeFileSync(path.join(theirs, 'paro-playground', 'playground.파로'), 'out attacker code');
      execFileSync(path.join(agent.agentDir, 'compiler.exe'), ['--no-pause', path.join(theirs, 'paro-playground', 'playground.파로')]);
      execFileSync('chown', ['-R', `${OTHER}:${OTHER}`, theirs]);
      asOther(`mv '${tmp}' '${tmp}.aside' && mv '${theirs}' '${tmp}'`);
      client.send({ type: 'run' });
      assert.deepEqual(await client.next(), { type: 'stderr', data: '컴파일된 파일이 없습니다\n' });
    } finally {
      client.close();
      await agent.stop();
    }
  });
});

// What a run starts is the very file the last compile produced: a file put
// in its place, however, is not started.
describe('the program a run starts', { skip: isWindows && 'POSIX: Windows\' temporary directory is the user\'s own' }, () => {
  const replaced = (exe) => `start ${exe}: not the file that the compile produced; something was put in its place`;
  const swaps = [
    ['a copy put in its place', (exe) => { fs.renameSync(exe, `${exe}.old`); fs.copyFileSync(`${exe}.old`, exe); }, replaced],
    ['a symbolic link to it', (exe) => { fs.renameSync(exe, `${exe}.old`); fs.symlinkSync(`${exe}.old`, exe); }, replaced],
    ['the workspace directory swapped for a copy', (exe) => {
      const dir = path.dirname(exe);
      fs.cpSync(dir, `${dir}.copy`, { recursive: true });
      fs.renameSync(dir, `${dir}.old`);
      fs.renameSync(`${dir}.copy`, dir);
    }, replaced],
    ['the file, on a way that others may now change', (exe) => fs.chmodSync(path.dirname(path.dirname(exe)), 0o777),
      (exe) => `start ${exe}: ${path.dirname(path.dirname(exe))} may be written by other users and has no sticky bit, so they could replace what lies below it`],
  ];
  for (const [name, swap, why] of swaps) {
    test(`${name} is not started`, async () => {
      const agent = await startAgent();
      const client = await connect();
      try {
        const done = await compileOn(client, 'out built');
        assert.equal(done.json.type, 'compile_success', done.raw);
        swap(done.json.exe_path);
        // A start that fails says why and ends there (no run_exit).
        client.send({ type: 'run' });
        assert.deepEqual(await client.next(), { type: 'stderr', data: `${why(done.json.exe_path)}\n` });
      } finally {
        client.close();
        await agent.stop();
      }
    });
  }
});

// Another user who takes both names in the temporary directory, the fixed one
// and the per-user one beside it, still cannot keep the learner from
// compiling: the agent uses a directory nobody can name in advance, in the
// learner's own runtime directory where that is private, or else one made
// at random in the temporary directory, the same one for every compile.
describe('both names taken by another user', { skip: (isWindows || process.getuid?.() !== 0) && 'needs Linux and root' }, () => {
  const OTHER = 65534;
  const takeBothNames = (agent) => {
    // A temporary directory shared as /tmp is: open to all, and sticky.
    fs.chmodSync(agent.root, 0o755);
    fs.chmodSync(agent.tmpDir, 0o1777);
    const names = [agent.workDir, `${agent.workDir}-${process.getuid()}`];
    execFileSync('setpriv', [`--reuid=${OTHER}`, `--regid=${OTHER}`, '--clear-groups', 'mkdir', ...names]);
    return names;
  };
  // A runtime directory of the given mode, or none.
  const runtimeDir = (agent, mode) => {
    if (mode === undefined) return '';
    const dir = path.join(agent.root, 'run-user');
    fs.mkdirSync(dir);
    fs.chmodSync(dir, mode);
    return dir;
  };

  const cases = [
    ['no runtime directory: one made at random in the temporary directory', undefined],
    ['a private runtime directory: a folder in it', 0o700],
    ['a runtime directory others may enter: one made at random in the temporary directory', 0o755],
  ];
  for (const [name, mode] of cases) {
    test(name, async () => {
      const first = await startAgent({ waitReady: true });
      await first.stop();
      const runtime = runtimeDir(first, mode);
      const names = takeBothNames(first);
      const agent = await startAgent({ env: { TMPDIR: first.tmpDir, XDG_RUNTIME_DIR: runtime } });
      const client = await connect();
      try {
        const dirs = [];
        for (const word of ['one', 'two']) {
          const done = await compileOn(client, `out ${word}`);
          assert.equal(done.json.type, 'compile_success', done.raw);
          dirs.push(path.dirname(done.json.exe_path));
          assert.deepEqual(await runOn(client), [{ type: 'stdout', data: `${word}\n` }, { type: 'run_exit' }]);
        }
        assert.equal(dirs[1], dirs[0], 'one directory for every compile');
        if (mode === 0o700) {
          assert.equal(dirs[0], path.join(runtime, 'paro-playground'));
        } else {
          assert.match(dirs[0], new RegExp(`^${first.tmpDir}/paro-playground-[A-Za-z0-9]{6}$`));
          assert.notEqual(dirs[0], names[1]);
        }
        const st = fs.lstatSync(dirs[0]);
        assert.ok(st.isDirectory() && st.uid === process.getuid() && (st.mode & 0o777) === 0o700);
        // Theirs are left as they are.
        for (const taken of names) assert.equal(fs.lstatSync(taken).uid, OTHER);
        const said = agent.stderrText().split('\n').filter((line) => line.includes('작업 디렉토리로'));
        assert.equal(said.length, 1, agent.stderrText());
        assert.ok(said[0].endsWith(`작업 디렉토리로 ${dirs[0]} 을(를) 씁니다: `
          + `mkdir ${names[0]}: is a directory owned by another user; mkdir ${names[1]}: is a directory owned by another user`), said[0]);
        if (mode !== 0o700) {
          // Ended as a learner ends it (Ctrl+C, or a polite kill): the
          // directory made at random goes with it.
          client.close();
          agent.child.kill('SIGTERM');
          await agent.exited;
          assert.equal(agent.child.signalCode, 'SIGTERM');
          assert.equal(fs.existsSync(dirs[0]), false, `${dirs[0]} is still there`);
        }
      } finally {
        client.close();
        await agent.stop();
      }
    });
  }
});
