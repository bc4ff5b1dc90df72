// The page-facing contract, byte for byte where a page can see bytes. The
// same tests run against the mock agent and the real one (target.js), so
// the mock that page developers test with cannot drift from the agent.
// Sources are scripts that both the mock and the fixture compiler take.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ALLOWED_ORIGIN, httpExchange, kind, needs, openPage, startHintFollows, startTarget, upgradeRequest, version,
} from './target.js';

let target;
const pages = [];

async function page(origin) {
  const p = await openPage(target.port, origin);
  pages.push(p);
  return p;
}

before(async () => {
  target = await startTarget();
});

after(async () => {
  for (const p of pages) p.close();
  await target?.stop();
});

const successForm = /^\{"type":"compile_success","data":"컴파일 성공 \(\d+\.\d\d초\)","exe_path":"[^"]*playground\.exe"\}$/;

describe(`the handshake (${kind})`, () => {
  const refusedReply = (status, text) => new RegExp(
    `^HTTP/1\\.1 ${status} ${text}\\r\\n(?=[^]*\\r\\nSec-Websocket-Version: 13\\r\\n)(?=[^]*\\r\\nX-Content-Type-Options: nosniff\\r\\n)[^]*\\r\\n\\r\\n${text}\\n$`);

  test('the playground origins are let in, exactly as written', async () => {
    for (const origin of [ALLOWED_ORIGIN, 'http://localhost:3001', 'https://playground.paro-lang.dev',
      'https://paro-playground-pr-12.preview.paro-lang.dev']) {
      assert.match(await httpExchange(target.port, upgradeRequest(origin)), /^HTTP\/1\.1 101 Switching Protocols\r\n/, origin);
    }
    for (const origin of ['http://localhost:3000/', 'http://127.0.0.1:3000', 'http://localhost:30000',
      'https://playground.paro-lang.dev.example', 'https://paro-playground-x.preview.paro-lang.dev.evil', '', null]) {
      assert.match(await httpExchange(target.port, upgradeRequest(origin)), refusedReply(403, 'Forbidden'), String(origin));
    }
  });

  test('a path not in clean form is redirected, not upgraded', async () => {
    for (const [path, location] of [['/a/../b?x=1', '/b?x=1'], ['//x', '/x'], ['/a/./', '/a/']]) {
      const reply = await httpExchange(target.port, upgradeRequest(ALLOWED_ORIGIN, { target: path }));
      assert.match(reply, /^HTTP\/1\.1 307 Temporary Redirect\r\n/, path);
      assert.ok(reply.includes(`\r\nLocation: ${location}\r\n`), `${path}: ${reply}`);
    }
  });

  test('a plain request is a bad request, another method is not allowed', async () => {
    assert.match(await httpExchange(target.port, upgradeRequest(ALLOWED_ORIGIN, { upgrade: false })), refusedReply(400, 'Bad Request'));
    assert.match(await httpExchange(target.port, upgradeRequest(ALLOWED_ORIGIN, { method: 'POST' })), refusedReply(405, 'Method Not Allowed'));
  });
});

describe(`requests without hello (${kind})`, () => {
  test('ping answers pong; stop, unknown types and undecodable messages answer nothing', async () => {
    const p = await page();
    for (const m of ['{"type":"stop"}', '{"type":"bogus"}', 'not json', '{"type":5}', '[1]', '{"type":"PING"}']) p.send(m);
    p.send('{"TYPE":"ping","extra":[1]}');
    assert.equal(await p.next(), '{"type":"pong"}');
  });

  test('keys match without regard to case, and the last string under one wins', async () => {
    const p = await page();
    p.send('{"type":"bogus","TYPE":"ping"}');
    assert.equal(await p.next(), '{"type":"pong"}');
    for (const m of ['{"TYPE":"ping","type":"bogus"}', '{"type":"ping","Type":5}', '{"type":"ping","data":5,"code":[1]}']) p.send(m);
    p.send('{"type":"ping","TYPE":null,"data":{"a":1}}');
    assert.equal(await p.next(), '{"type":"pong"}');
    assert.ok(await p.quiet());
  });

  test('compile: success, diagnostics, a silent failure; and a ping waits for the compile', async () => {
    const p = await page();
    assert.match(await p.compile('out x\n'), successForm);
    assert.equal(await p.compile('out ok\nbogus x\n'), '{"type":"compile_error","errors":"playground.파로:2: unknown command \'bogus\'\\n"}');
    assert.equal(await p.compile('@exit 1\n'), '{"type":"compile_error"}');
    p.send({ type: 'compile', code: '@sleep 300\nout x\n' });
    p.send({ type: 'ping' });
    const [start, result, pong] = [await p.next(), await p.next(), await p.next()];
    assert.deepEqual([start, pong], ['{"type":"compile_start"}', '{"type":"pong"}']);
    assert.match(result, successForm);
  });

  test('a run before any compile: one stderr line and no run_exit', async () => {
    const p = await page();
    p.send({ type: 'run' });
    p.send({ type: 'ping' });
    assert.equal(await p.next(), '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}');
    assert.equal(await p.next(), '{"type":"pong"}');
  });

  test('output lines, escaping, and the exit status (missing when 0)', async () => {
    const p = await page();
    await p.compile('out a<b&c>\nout 한글 \\x1b\nout\noutraw 끝\r\nexit 3\n');
    p.send({ type: 'run' });
    assert.deepEqual(await p.until(/run_exit/), [
      '{"type":"stdout","data":"a\\u003cb\\u0026c\\u003e\\n"}',
      '{"type":"stdout","data":"한글 \\u001b\\n"}',
      '{"type":"stdout","data":"\\n"}',
      '{"type":"stdout","data":"끝\\n"}',
      '{"type":"run_exit","code":3}',
    ]);
    await p.compile('err 경고\n');
    p.send({ type: 'run' });
    assert.deepEqual(await p.until(/run_exit/), ['{"type":"stderr","data":"경고\\n"}', '{"type":"run_exit"}']);
  });

  test('a line longer than 65,535 bytes arrives in pieces, none splitting a character', async () => {
    const p = await page();
    await p.compile('outrep 70000 a\nout\noutrep 20000 😀\nout\n');
    p.send({ type: 'run' });
    const lines = (await p.until(/run_exit/)).slice(0, -1).map((raw) => JSON.parse(raw).data);
    assert.deepEqual(lines.map((l) => Buffer.byteLength(l)), [65536, 4466, 65532 + 1, 80000 - 65532 + 1]);
    assert.equal(lines.slice(2).join('').replaceAll('\n', ''), '😀'.repeat(20000));
  });

  test('a compiler that writes no program: the agent\'s text, the reason naming the path, then its output', async () => {
    const p = await page();
    const built = JSON.parse(await p.compile('out x\n'));
    const failed = JSON.parse(await p.compile('@print note\n@noexe\n'));
    const prefix = '컴파일은 완료되었으나 출력 파일을 찾을 수 없습니다: ';
    assert.ok(failed.errors.startsWith(prefix) && failed.errors.endsWith('\nnote\n'), failed.errors);
    if (!startHintFollows) assert.equal(failed.errors, `${prefix}stat ${built.exe_path}: No such file or directory\nnote\n`);
  });

  test('a crash reports the system\'s crash status', async () => {
    const p = await page();
    await p.compile('out 곧\ncrash\n');
    p.send({ type: 'run' });
    const exit = JSON.parse((await p.until(/run_exit/)).at(-1));
    assert.ok([139, 3221225477].includes(exit.code), `crash status ${exit.code}`);
  });

  test('a program that cannot start: one stderr line naming it, no run_exit', async () => {
    const p = await page();
    const built = JSON.parse(await p.compile('out x\n'));
    await p.compile('bogus\n'); // fails, and takes the program with it
    p.send({ type: 'run' });
    p.send({ type: 'ping' });
    // The run reports from its own task, so the pong may come first.
    const count = startHintFollows ? 3 : 2;
    const all = [];
    while (all.length < count) all.push(JSON.parse(await p.next()));
    const [failure, hint] = all.filter((m) => m.type !== 'pong');
    assert.deepEqual(all.map((m) => m.type).sort(), ['pong', ...Array(count - 1).fill('stderr')]);
    assert.ok(failure.data.includes(built.exe_path) && failure.data.endsWith('\n'), failure.data);
    if (!startHintFollows) assert.equal(failure.data, `start ${built.exe_path}: No such file or directory\n`);
    if (startHintFollows) assert.ok(!hint.data.includes(built.exe_path) && hint.data.endsWith('\n'), hint.data);
    p.send({ type: 'ping' });
    assert.equal(await p.next(), '{"type":"pong"}');
  });

  test('stop does nothing for a page that did not say hello', async () => {
    const p = await page();
    await p.compile('out 시작\nsleep 1000\nout 끝\n');
    p.send({ type: 'run' });
    assert.equal(await p.next(), '{"type":"stdout","data":"시작\\n"}');
    p.send({ type: 'stop' });
    p.send({ type: 'ping' });
    const rest = await p.until(/run_exit/);
    assert.deepEqual(rest.filter((m) => m !== '{"type":"pong"}'), ['{"type":"stdout","data":"끝\\n"}', '{"type":"run_exit"}']);
  });
});

describe(`hello and what it turns on (${kind})`, () => {
  test('hello answers the version and the extras in their order, the same whatever words it carries', async () => {
    const p = await page();
    const reply = await p.hello();
    const [said, ...words] = JSON.parse(reply).data.split(' ');
    assert.equal(said, version);
    const order = ['stop', 'exit_reason', 'start_exit', 'stdin', 'own_build', 'batch'];
    assert.deepEqual(words, order.filter((w) => words.includes(w)), reply);
    assert.deepEqual(words.slice(0, 3), ['stop', 'exit_reason', 'start_exit']);
    assert.equal(await p.hello('batch unknown-word'), reply);
    assert.equal(await p.hello(), reply);
  });

  test('stop ends the page\'s running programs and says so', async () => {
    const p = await page();
    await p.hello();
    await p.compile('out 시작\nspin\n');
    p.send({ type: 'run' });
    p.send({ type: 'run' });
    // Both have started once both first lines are here.
    assert.deepEqual([await p.next(), await p.next()], Array(2).fill('{"type":"stdout","data":"시작\\n"}'));
    p.send({ type: 'stop' });
    assert.deepEqual([await p.next(), await p.next()], Array(2).fill('{"type":"run_exit","data":"stopped","code":1}'));
  });

  test('a run that cannot start ends with start_failed', async () => {
    const p = await page();
    await p.hello();
    p.send({ type: 'run' });
    assert.deepEqual(await p.until(/run_exit/), [
      '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}',
      '{"type":"run_exit","data":"start_failed","code":-1}',
    ]);
    await p.compile('out x\n');
    await p.compile('bogus\n');
    p.send({ type: 'run' });
    const ending = await p.until(/run_exit/);
    assert.equal(ending.length, startHintFollows ? 3 : 2, ending.join('\n'));
    const exit = ending.at(-1);
    for (const line of ending.slice(0, -1)) assert.equal(JSON.parse(line).type, 'stderr');
    assert.equal(exit, '{"type":"run_exit","data":"start_failed","code":-1}');
  });

  test('a program that ends by itself has no reason, and another page\'s stop is not its', async () => {
    const p = await page();
    const other = await page();
    await p.hello();
    await other.hello();
    await p.compile('out 시작\nsleep 1000\nexit 4\n');
    p.send({ type: 'run' });
    assert.equal(await p.next(), '{"type":"stdout","data":"시작\\n"}');
    other.send({ type: 'stop' });
    assert.equal(await p.next(), '{"type":"run_exit","code":4}');
  });
});

describe(`the time limit (${kind})`, () => {
  // In full against the agent (30 s); the mock takes a short limit.
  test('ends a program with 1, the same as its own exit 1 unless the page said hello', async () => {
    const plain = await page();
    const greeted = await page();
    const greetedSaidHello = (await greeted.hello()) !== null;
    await plain.compile('out 시작\nspin\n');
    await greeted.compile('out 시작\nspin\n');
    plain.send({ type: 'run' });
    greeted.send({ type: 'run' });
    const [plainEnd, greetedEnd] = await Promise.all([plain.until(/run_exit/, 90000), greeted.until(/run_exit/, 90000)]);
    assert.deepEqual(plainEnd, ['{"type":"stdout","data":"시작\\n"}', '{"type":"run_exit","code":1}']);
    assert.equal(greetedEnd.at(-1), greetedSaidHello
      ? '{"type":"run_exit","data":"time_limit","code":1}'
      : '{"type":"run_exit","code":1}');
  });
});

// The lines that raw output messages carry, each with its line feed.
const linesIn = (raws) => raws.flatMap((raw) => JSON.parse(raw).data.split(/(?<=\n)/));

describe(`batched output (${kind})`, () => {
  const program = 'lines 3000 줄\nout 끝\noutrep 70000 a\nout\nerr 경고\n';

  test('the same lines, in the same pieces, batched and not; only program output is batched', async (t) => {
    if (needs(t, target, 'batch')) return;
    const one = await page();
    const many = await page();
    await one.hello();
    await many.hello('batch');
    await one.compile(program);
    await many.compile(program);
    one.send({ type: 'run' });
    const single = await one.until(/run_exit/);
    many.send({ type: 'run' });
    const batched = await many.until(/run_exit/);
    assert.equal(single.length, 3000 + 1 + 2 + 1 + 1);
    assert.ok(batched.length < single.length / 10, `${batched.length} messages`);
    for (const stream of ['stdout', 'stderr']) {
      const of = (raws) => raws.filter((r) => r.startsWith(`{"type":"${stream}"`));
      assert.deepEqual(linesIn(of(batched)), linesIn(of(single)), stream);
    }
    assert.deepEqual([single.at(-1), batched.at(-1)], ['{"type":"run_exit"}', '{"type":"run_exit"}']);
    for (const raw of batched.slice(0, -1)) {
      const { data } = JSON.parse(raw);
      assert.ok(data.endsWith('\n') && Buffer.byteLength(data) <= 65536 + 65536, `${data.length} characters`);
    }
  });

  test('a hello without the word, or no hello, keeps one line per message', async (t) => {
    if (needs(t, target, 'batch')) return;
    const p = await page();
    await p.hello('batch');
    await p.hello(); // each hello sets the words anew
    await p.compile('lines 50 x\n');
    p.send({ type: 'run' });
    const raws = await p.until(/run_exit/);
    assert.equal(raws.length, 51);
    assert.deepEqual(raws.slice(0, 2), ['{"type":"stdout","data":"x1\\n"}', '{"type":"stdout","data":"x2\\n"}']);
  });

  test('a start failure and its run_exit keep their own messages', async (t) => {
    if (needs(t, target, 'batch')) return;
    const p = await page();
    await p.hello('batch');
    p.send({ type: 'run' });
    assert.deepEqual(await p.until(/run_exit/), [
      '{"type":"stderr","data":"컴파일된 파일이 없습니다\\n"}',
      '{"type":"run_exit","data":"start_failed","code":-1}',
    ]);
  });
});

describe(`interactive input (${kind})`, () => {
  const run = { type: 'run', data: 'stdin' };

  test('input reaches the program in order, and stdin_end gives it end-of-file', async (t) => {
    if (needs(t, target, 'stdin')) return;
    const p = await page();
    await p.hello();
    await p.compile('stdin\n');
    p.send(run);
    for (const data of ['한글', '\n', 'ab', '']) p.send({ type: 'stdin', data });
    p.send({ type: 'stdin_end' });
    assert.deepEqual(await p.until(/run_exit/), ['{"type":"stdout","data":"9\\n"}', '{"type":"run_exit"}']);
  });

  test('a prompt without a line feed arrives before the program reads; the rest of its line follows', async (t) => {
    if (needs(t, target, 'stdin')) return;
    const p = await page();
    await p.hello();
    await p.compile('outraw 이름: \nstdin\n');
    p.send(run);
    assert.equal(await p.next(), '{"type":"stdout","data":"이름: "}');
    p.send({ type: 'stdin', data: 'abc' });
    p.send({ type: 'stdin_end' });
    assert.deepEqual(await p.until(/run_exit/), ['{"type":"stdout","data":"3\\n"}', '{"type":"run_exit"}']);
  });

  test('input for no live interactive run is dropped; other runs, and pages without hello, read the null device', async (t) => {
    if (needs(t, target, 'stdin')) return;
    const p = await page();
    await p.hello();
    await p.compile('stdin\n');
    p.send({ type: 'stdin', data: 'before\n' });
    p.send({ type: 'run' });
    p.send({ type: 'stdin', data: 'lost\n' });
    assert.deepEqual(await p.until(/run_exit/), ['{"type":"stdout","data":"0\\n"}', '{"type":"run_exit"}']);
    await p.compile('out x\n');
    p.send(run);
    assert.deepEqual(await p.until(/run_exit/), ['{"type":"stdout","data":"x\\n"}', '{"type":"run_exit"}']);
    p.send({ type: 'stdin', data: 'late\n' });
    p.send({ type: 'stdin_end' });
    assert.ok(await p.quiet());

    const plain = await page();
    await plain.compile('stdin\n');
    plain.send(run);
    plain.send({ type: 'stdin', data: 'ignored\n' });
    plain.send({ type: 'stdin_end' });
    assert.deepEqual(await plain.until(/run_exit/), ['{"type":"stdout","data":"0\\n"}', '{"type":"run_exit"}']);
  });

  test('the time limit counts from the last input', async (t) => {
    if (needs(t, target, 'stdin')) return;
    if (kind === 'agent' && !process.env.CONTRACT_LONG) {
      t.skip('about a minute and a half against the agent: set CONTRACT_LONG=1 to run it');
      return;
    }
    const p = await page();
    await p.hello();
    await p.compile('stdin\n');
    p.send(run);
    // Input every 0.4 of the limit, for longer than the limit: the
    // program is still there after each, answering nothing.
    const step = target.timeLimitMs * 0.4;
    for (let i = 0; i < 3; i++) {
      await new Promise((resolve) => setTimeout(resolve, step));
      p.send({ type: 'stdin', data: 'x' });
      assert.ok(await p.quiet(), `ended before input ${i + 1}`);
    }
    assert.equal((await p.until(/run_exit/, target.timeLimitMs * 3)).at(-1), '{"type":"run_exit","data":"time_limit","code":1}');
  });

  test('an interactive run ends at the ceiling however often the page types', async (t) => {
    if (needs(t, target, 'stdin')) return;
    if (kind === 'agent') {
      t.skip('the agent\'s ceiling is ten minutes; its rule is tested in the agent\'s unit tests');
      return;
    }
    const p = await page();
    await p.hello();
    await p.compile('stdin\n');
    p.send(run);
    const typing = setInterval(() => p.send({ type: 'stdin', data: 'x' }), target.timeLimitMs / 4);
    try {
      const end = await p.until(/run_exit/, target.inputCeilingMs * 3);
      assert.equal(end.at(-1), '{"type":"run_exit","data":"time_limit","code":1}');
    } finally {
      clearInterval(typing);
    }
  });
});

describe(`a build of each page's own (${kind})`, () => {
  test('after hello, another page\'s compile does not replace this page\'s program', async (t) => {
    if (needs(t, target, 'own_build')) return;
    const p = await page();
    const other = await page();
    await p.hello();
    await other.hello();
    await p.compile('out 내 것\n');
    await other.compile('out 남의 것\n');
    p.send({ type: 'run' });
    assert.deepEqual(await p.until(/run_exit/), ['{"type":"stdout","data":"내 것\\n"}', '{"type":"run_exit"}']);
  });
});
