// The page-facing contract, byte for byte where a page can see bytes. The
// same tests run against the mock agent and the real one (target.js), so
// the mock that page developers test with cannot drift from the agent.
// Sources are scripts that both the mock and the fixture compiler take.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  ALLOWED_ORIGIN, httpExchange, kind, openPage, startHintFollows, startTarget, upgradeRequest, version,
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
    if (startHintFollows) assert.ok(!hint.data.includes(built.exe_path) && hint.data.endsWith('\n'), hint.data);
    p.send({ type: 'ping' });
    assert.equal(await p.next(), '{"type":"pong"}');
  });

  test('stop does nothing for a page that did not say hello', async () => {
    const p = await page();
    await p.compile('out 시작\nsleep 1500\nout 끝\n');
    p.send({ type: 'run' });
    assert.equal(await p.next(), '{"type":"stdout","data":"시작\\n"}');
    p.send({ type: 'stop' });
    p.send({ type: 'ping' });
    const rest = await p.until(/run_exit/);
    assert.deepEqual(rest.filter((m) => m !== '{"type":"pong"}'), ['{"type":"stdout","data":"끝\\n"}', '{"type":"run_exit"}']);
  });
});

describe(`hello and what it turns on (${kind})`, () => {
  test('hello answers the version and the extras, every time it is said', async () => {
    const p = await page();
    const expected = `{"type":"hello","data":"${version} stop exit_reason start_exit own_build"}`;
    assert.equal(await p.hello(), expected);
    assert.equal(await p.hello(), expected);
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
