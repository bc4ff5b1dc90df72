// The demo compiler's language, one source per case, run on the mock and on
// the agent with the demo compiler beside it (DEMO_DIR), so that a page's
// own tests against the mock see what learners see.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { demoDir, kind, needs, openPage, startTarget } from './target.js';

const skip = kind === 'agent' && demoDir === '' ? 'set DEMO_DIR to the built demo compiler to run these against the agent' : false;

let target;
const pages = [];
before(async () => {
  if (!skip) target = await startTarget({ compiler: 'demo' });
});
after(async () => {
  for (const p of pages) p.close();
  await target?.stop();
});

async function page() {
  const p = await openPage(target.port);
  pages.push(p);
  return p;
}

// A program's messages as "stream: text" (run_exit as "exit N"), each
// stream in its order: the two streams have no order between them.
function byStream(raws) {
  const out = { stdout: [], stderr: [], exit: null };
  for (const raw of raws) {
    const m = JSON.parse(raw);
    if (m.type === 'run_exit') out.exit = m.code ?? 0;
    else out[m.type].push(m.data);
  }
  return out;
}

const programs = [
  {
    name: 'the README\'s example: print, loop with its pass, a line to stderr, a status',
    source: '# 인사하고, 세고, 경고하고, 상태 3으로 끝난다\n출력 "안녕하세요, 파로!"\n반복 3번 {\n  출력 "{i}번째 줄"\n  대기 10\n}\n오류 "이 줄은 표준 오류로 갑니다"\n종료 3\n',
    stdout: ['안녕하세요, 파로!\n', '1번째 줄\n', '2번째 줄\n', '3번째 줄\n'],
    stderr: ['이 줄은 표준 오류로 갑니다\n'],
    exit: 3,
  },
  {
    name: 'English spellings, units, escapes and nested loops',
    source: 'print "a<b & \\"c\\"\\tend"\nrepeat 2 times {\n  repeat 2 { eprint "{i}" }\n}\nsleep 5ms\nwait 5\n대기 5밀리초\nprint "두 줄\\n둘째"\nexit 0\n',
    stdout: ['a<b & "c"\tend\n', '두 줄\n', '둘째\n'],
    stderr: ['1\n', '2\n', '1\n', '2\n'],
    exit: 0,
  },
  {
    name: 'a loop run zero times, and the end of the program as status 0',
    source: '반복 0번 { 출력 "없음" }\n출력 "끝"\n',
    stdout: ['끝\n'],
    stderr: [],
    exit: 0,
  },
];

const diagnostics = [
  ['출력 "x"\nfoo\n', "playground.파로:2: 알 수 없는 명령 'foo'\n"],
  ['출력 "닫히지 않음\n', 'playground.파로:1: 따옴표가 닫히지 않았습니다\n'],
  ['출력 "{i}"\n', "playground.파로:1: '{i}'는 '반복' 안에서만 쓸 수 있습니다\n"],
  ['반복 3번 {\n출력 "x"\n', "playground.파로:1: '{'가 닫히지 않았습니다\n"],
  ['대기 5초\n}\n', "playground.파로:1: 알 수 없는 단위 '5초' (쓸 수 있는 단위: 'ms', '밀리초')\nplayground.파로:2: 짝이 없는 '}'\n"],
  ['출력\n종료 -3000000000\n', "playground.파로:1: '출력' 뒤에 \"안녕\"처럼 따옴표로 감싼 글이 와야 합니다\nplayground.파로:2: 종료 코드 -3000000000은(는) 범위 밖입니다 (-2147483648부터 4294967295까지)\n"],
];

describe(`the demo language (${kind})`, { skip }, () => {
  for (const { name, source, ...expected } of programs) {
    test(name, async () => {
      const p = await page();
      assert.equal(JSON.parse(await p.compile(source)).type, 'compile_success');
      p.send({ type: 'run' });
      assert.deepEqual(byStream(await p.until(/run_exit/)), expected);
    });
  }

  test('diagnostics: the compiler\'s Korean lines, in line order', async () => {
    const p = await page();
    for (const [source, errors] of diagnostics) {
      assert.deepEqual(JSON.parse(await p.compile(source)), { type: 'compile_error', errors }, source);
    }
  });

  test('입력 reads one line into a name that later texts show', async (t) => {
    if (needs(t, target, 'stdin')) return;
    const p = await page();
    await p.hello();
    await p.compile('입력 이름\n출력 "안녕, {이름}!"\ninput a\ninput b\nprint "[{b}] [{a}]"\n');
    p.send({ type: 'run', data: 'stdin' });
    p.send({ type: 'stdin', data: '파' });
    p.send({ type: 'stdin', data: '로\n' });
    assert.equal(await p.next(), '{"type":"stdout","data":"안녕, 파로!\\n"}');
    p.send({ type: 'stdin', data: 'one\ntwo\n' });
    assert.deepEqual(await p.until(/run_exit/), ['{"type":"stdout","data":"[two] [one]\\n"}', '{"type":"run_exit"}']);
  });
});
