// Batched output: a page that asks for batch gets the same lines in fewer
// messages, and a page that never asks gets one line per message as ever.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { compileOn, connect, sharedAgentAndClient } from './harness.js';

// Many short lines in big writes, text that needs escaping, a line long
// enough to come in pieces, empty lines, both streams, and a last line
// without its line feed.
const program = [
  'lines 30000 l-',
  'out 한국어 <&> "quoted" back\\\\slash \\t tab \\xe2\\x80\\xa8 sep \\x01 ctl',
  'out cr\\r',
  'out',
  'outrep 70000 가',
  'out',
  'err e1',
  'lines 200 m-',
  'err e2',
  'outraw last',
  'exit 3',
].join('\n');

// Runs the program on a fresh connection; returns every message up to
// run_exit and the lines of each stream as the page would cut them.
async function runProgram(words) {
  const client = await connect();
  try {
    if (words !== null) {
      client.send({ type: 'hello', data: words });
      const hello = await client.next();
      assert.equal(hello.type, 'hello');
    }
    const built = await compileOn(client, program);
    assert.equal(built.json.type, 'compile_success', built.raw);
    client.send({ type: 'run' });
    const messages = await client.until((m) => m.type === 'run_exit', 60000);
    const lines = { stdout: [], stderr: [] };
    for (const m of messages) {
      if (m.type === 'run_exit') continue;
      assert.ok(m.data.endsWith('\n'), JSON.stringify(m).slice(0, 200));
      lines[m.type].push(...m.data.slice(0, -1).split('\n'));
    }
    return { messages, lines };
  } finally {
    client.close();
  }
}

describe('batch', () => {
  sharedAgentAndClient();

  test('the same program gives the same lines batched and not, batched in far fewer messages', async () => {
    const plain = await runProgram(null);
    const batched = await runProgram('batch');
    const withOtherWords = await runProgram('stdin batch unknown-word');

    assert.deepEqual(batched.lines, plain.lines);
    assert.deepEqual(withOtherWords.lines, plain.lines);
    assert.deepEqual(batched.messages.at(-1), { type: 'run_exit', code: 3 });
    assert.equal(plain.lines.stdout.length, 30000 + 3 + 4 + 200 + 1);

    // Without batch, exactly one line per message.
    for (const m of plain.messages.slice(0, -1)) assert.equal(m.data.indexOf('\n'), m.data.length - 1);
    // With it, several, and never more than 64 KiB of output in one.
    const outputMessages = batched.messages.length - 1;
    assert.ok(outputMessages * 10 < plain.messages.length, `${outputMessages} batched messages`);
    for (const m of batched.messages.slice(0, -1)) {
      assert.ok(Buffer.byteLength(m.data, 'utf8') <= 65536, `${Buffer.byteLength(m.data, 'utf8')} bytes`);
    }
  });

  test('a hello without batch turns it off, and one line per message comes again', async () => {
    const client = await connect();
    try {
      client.send({ type: 'hello', data: 'batch' });
      assert.match((await client.next()).data, / batch( |$)/);
      client.send({ type: 'hello' });
      assert.match((await client.next()).data, / batch( |$)/);  // the same answer either way
      const built = await compileOn(client, 'lines 5000 x-');
      assert.equal(built.json.type, 'compile_success', built.raw);
      client.send({ type: 'run' });
      const messages = await client.until((m) => m.type === 'run_exit', 60000);
      assert.equal(messages.length, 5001);
    } finally {
      client.close();
    }
  });
});
