// The workspace under a relative TMPDIR (POSIX): the compiler runs in the
// workspace, so it must get the source as a full path, and the page gets the
// executable's full path.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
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
