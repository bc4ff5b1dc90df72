// A compiler may produce a "#!" script instead of a binary. It starts as a
// binary does: the kernel reads its first line, the interpreter gets the
// script's own path, and the page sees its output and exit status exactly
// as a binary's.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';
import { compileOn, isWindows, runOn, sharedAgentAndClient } from './harness.js';

// What the program does, once as commands of the fixture program (a binary)
// and once as shell lines of a script, each line for line the same.
const behaviour = [
  ['out one', 'echo one'],
  ['err oops', 'echo oops >&2'],
  ['outraw no line feed', 'printf %s "no line feed"'],
  ['exit 3', 'exit 3'],
];
const binarySource = behaviour.map(([command]) => command).join('\n');
const scriptSource = (interpreter, lines) =>
  [`@script ${interpreter}`, ...lines.map((line) => `@line ${line}`)].join('\n');

describe('a script program', { skip: isWindows && 'scripts with a "#!" line are a Linux matter' }, () => {
  const shared = sharedAgentAndClient();
  let client;
  before(() => ({ client } = shared));

  async function build(source) {
    const done = await compileOn(client, source);
    assert.equal(done.json.type, 'compile_success', done.raw);
    return done.json.exe_path;
  }

  const streams = (messages) => ({
    stdout: messages.filter((m) => m.type === 'stdout'),
    stderr: messages.filter((m) => m.type === 'stderr'),
    end: messages.at(-1),
  });

  for (const interpreter of ['/bin/sh', '/usr/bin/env sh']) {
    test(`#!${interpreter}: output and exit status as a binary's`, async () => {
      await build(binarySource);
      const binary = streams(await runOn(client));
      assert.deepEqual(binary.end, { type: 'run_exit', code: 3 });

      await build(scriptSource(interpreter, behaviour.map(([, line]) => line)));
      assert.deepEqual(streams(await runOn(client)), binary);

      await build(scriptSource(interpreter, ['echo fine']));
      assert.deepEqual(await runOn(client), [{ type: 'stdout', data: 'fine\n' }, { type: 'run_exit' }]);
    });

    test(`#!${interpreter}: its own path as its name, no arguments, only the standard descriptors`, async () => {
      const exePath = await build(scriptSource(interpreter, [
        'echo "name $0"',
        'echo "arguments $#"',
        // Listed by a command the script starts: it inherits what the
        // script was given (the shell's own hold on the script file is
        // close-on-exec); its own listing of the folder is the 3.
        'echo "descriptors" $(ls /proc/self/fd)',
      ]));
      assert.deepEqual(await runOn(client), [
        { type: 'stdout', data: `name ${exePath}\n` },
        { type: 'stdout', data: 'arguments 0\n' },
        { type: 'stdout', data: 'descriptors 0 1 2 3\n' },
        { type: 'run_exit' },
      ]);
    });
  }
});
