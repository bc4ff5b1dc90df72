// Compiles and runs programs with the built demo compiler, the way the agent
// does: "compiler.exe --no-pause <source>" in the source's folder, then the
// playground.exe it wrote.
// DEMO_DIR: where demo-compiler and demo-runtime were built.
// DEMO_EMULATOR: "wine" for the Windows build.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

if (!process.env.DEMO_DIR) throw new Error('set DEMO_DIR');
const demoDir = path.resolve(process.env.DEMO_DIR);
const emulator = process.env.DEMO_EMULATOR || '';
const exe = emulator ? '.exe' : '';

// A Windows program under Wine takes Linux paths through the Z: drive.
const nativePath = (p) => (emulator ? 'Z:' + p.replaceAll('/', '\\') : p);

// Runs a program to its end; resolves with its output and status. onStdout
// sees each chunk as it arrives, while the program still runs.
// stdin: text written to the program's standard input, which is then
// closed (the null device when absent); onChild sees the child at once.
function execute(file, args, { cwd, onStdout, stdin, onChild } = {}) {
  const command = emulator || file;
  const argv = emulator ? [file, ...args] : args;
  return new Promise((resolve, reject) => {
    const child = spawn(command, argv, {
      cwd, stdio: [stdin === undefined && !onChild ? 'ignore' : 'pipe', 'pipe', 'pipe'], env: { ...process.env, WINEDEBUG: '-all' },
    });
    if (stdin !== undefined) child.stdin.end(stdin);
    onChild?.(child);
    let stdout = Buffer.alloc(0);
    let stderr = Buffer.alloc(0);
    child.stdout.on('data', (d) => { stdout = Buffer.concat([stdout, d]); onStdout?.(stdout.toString('utf8')); });
    child.stderr.on('data', (d) => { stderr = Buffer.concat([stderr, d]); });
    child.on('error', reject);
    const finish = (status) => resolve({ status, stdout: stdout.toString('utf8'), stderr: stderr.toString('utf8') });
    // 'close' comes once the output pipes are drained. Under Wine the first
    // program of a fresh wineserver starts Wine's own services, which keep
    // its pipes open; everything the program wrote is in them by its exit,
    // so a moment after the exit is as good.
    // Our ends of its pipes are then closed, or they would keep this test
    // process alive.
    child.on('close', finish);
    child.on('exit', (status) => setTimeout(() => {
      finish(status);
      child.stdout.destroy();
      child.stderr.destroy();
    }, 1000));
  });
}

let root;
let compilerPath;

// Under Wine every program is a client of the prefix's wineserver. A
// wineserver left from earlier suites ends a few seconds after its last
// program, and a program started just as it ends can fail in Wine's own
// loader (status 1, Wine's message on standard error) before it runs; the
// first program of a new one starts Wine's own services beside it. So the suite brings up a server of
// its own that stays until killed (the stage's end kills it), and lets one
// program start the services, before any test.
before(async () => {
  if (emulator) {
    // -k fails when no server runs; -w then returns at once.
    try { execFileSync('wineserver', ['-k'], { stdio: 'ignore' }); } catch { /* none was running */ }
    execFileSync('wineserver', ['-w'], { stdio: 'ignore', timeout: 60000 });
    execFileSync('wineserver', ['-p'], { stdio: 'ignore' });
  }
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'paro-demo-test-'));
  // Installed the way the start script does it: renamed, runtime beside it.
  const binDir = path.join(root, 'agent dir');
  fs.mkdirSync(binDir);
  compilerPath = path.join(binDir, 'compiler.exe');
  fs.copyFileSync(path.join(demoDir, 'demo-compiler' + exe), compilerPath);
  fs.copyFileSync(path.join(demoDir, 'demo-runtime' + exe), path.join(binDir, 'demo-runtime' + exe));
  fs.chmodSync(compilerPath, 0o755);
  fs.chmodSync(path.join(binDir, 'demo-runtime' + exe), 0o755);
  if (emulator) {
    const warmUp = await execute(compilerPath, [], { cwd: root });
    assert.equal(warmUp.status, 2, `the compiler under Wine, run with no arguments: ${warmUp.stderr}`);
  }
});

after(() => fs.rmSync(root, { recursive: true, force: true }));

let workCount = 0;
// A fresh workspace folder (with a space and Korean letters, as on Windows)
// holding the source.
function workspaceWith(source) {
  const dir = path.join(root, `작업 공간 ${++workCount}`);
  fs.mkdirSync(dir);
  const sourcePath = path.join(dir, 'playground.파로');
  fs.writeFileSync(sourcePath, source);
  return { dir, sourcePath, exePath: path.join(dir, 'playground.exe') };
}

async function compile(source, compiler = compilerPath) {
  const ws = workspaceWith(source);
  const result = await execute(compiler, ['--no-pause', nativePath(ws.sourcePath)], { cwd: ws.dir });
  return { ...result, ...ws, built: fs.existsSync(ws.exePath) };
}

async function compileAndRun(source, options = {}) {
  const compiled = await compile(source);
  assert.equal(compiled.status, 0, compiled.stdout + compiled.stderr);
  assert.equal(compiled.stdout + compiled.stderr, '', 'a successful compile is silent');
  assert.ok(compiled.built);
  return execute(compiled.exePath, [], { cwd: root, ...options });
}

describe('programs run as written', () => {
  const cases = [
    {
      name: 'Korean commands: lines on both streams, a counted loop with pauses, an exit status',
      source: '# 인사\n출력 "안녕하세요, 파로!"\n반복 3번 {\n  출력 "{i}번째 줄"\n  대기 50\n}\n오류 "경고: 표준 오류"\n종료 3\n',
      stdout: '안녕하세요, 파로!\n1번째 줄\n2번째 줄\n3번째 줄\n',
      stderr: '경고: 표준 오류\n',
      status: 3,
    },
    {
      name: 'English commands, nested loops count their own passes, units apart or attached',
      source: 'repeat 2 times {\n print "outer {i}"\n repeat 2 { eprint "inner {i}" }\n}\nwait 10 ms\nsleep 5ms\n대기 1밀리초\n반복 2 회 { 출력 "회 {i}" }',
      stdout: 'outer 1\nouter 2\n회 1\n회 2\n',
      stderr: 'inner 1\ninner 2\ninner 1\ninner 2\n',
      status: 0,
    },
    {
      name: 'several commands on one line and braces on lines of their own',
      source: '출력 "a" 출력 "b"\n반복 2번\n{\n출력 "c{i}"\n}',
      stdout: 'a\nb\nc1\nc2\n',
      stderr: '',
      status: 0,
    },
    {
      name: 'escapes, markup characters and non-ASCII text pass through unchanged',
      source: '출력 "따옴표 \\" 역슬래시 \\\\ 탭\\t끝"\n출력 "두\\n줄"\n출력 "a<b&c {x} {i"\n출력 "😀 é"',
      stdout: '따옴표 " 역슬래시 \\ 탭\t끝\n두\n줄\na<b&c {x} {i\n😀 é\n',
      stderr: '',
      status: 0,
    },
    {
      name: 'a zero-count loop is skipped and exit ends the program at once',
      source: '반복 0번 { 출력 "never" }\n반복 5번 { 출력 "{i}" 종료 4 }\n출력 "never"',
      stdout: '1\n',
      stderr: '',
      status: 4,
    },
    { name: 'an empty program exits 0', source: '', stdout: '', stderr: '', status: 0 },
    {
      // Linux keeps the low 8 bits of a status, and so does Wine's view of
      // a Windows program from Linux.
      name: 'a negative exit status',
      source: 'exit -1',
      stdout: '',
      stderr: '',
      status: 255,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const run = await compileAndRun(c.source);
      assert.deepEqual(run, { status: c.status, stdout: c.stdout, stderr: c.stderr });
    });
  }

  test('each line reaches the pipe when it is printed, not when the program ends', async () => {
    const ws = workspaceWith('출력 "first"\n대기 1500\n출력 "second"');
    assert.equal((await execute(compilerPath, ['--no-pause', nativePath(ws.sourcePath)], { cwd: ws.dir })).status, 0);
    let first = null;
    const run = await execute(ws.exePath, [], {
      cwd: root,
      onStdout: (text) => { first ??= { text, at: Date.now() }; },
    });
    const endedAt = Date.now();
    assert.equal(run.stdout, 'first\nsecond\n');
    assert.equal(first.text, 'first\n');
    assert.ok(endedAt - first.at >= 1000, `"first" arrived only ${endedAt - first.at} ms before the end`);
  });
});

describe('입력: a line of standard input into a name', () => {
  const greet = '출력 "이름을 입력하세요"\n입력 이름\n출력 "안녕, {이름}!"\n';
  const cases = [
    { name: 'a line is read without its line feed and printed where its name stands', source: greet,
      stdin: '파로\n', stdout: '이름을 입력하세요\n안녕, 파로!\n' },
    { name: 'a carriage return before the line feed is not part of the line', source: greet,
      stdin: '파로\r\n', stdout: '이름을 입력하세요\n안녕, 파로!\n' },
    { name: 'the end of the input gives an empty value and the program goes on', source: greet,
      stdin: '', stdout: '이름을 입력하세요\n안녕, !\n' },
    { name: 'a last line without its line feed is still read', source: greet,
      stdin: '끝줄', stdout: '이름을 입력하세요\n안녕, 끝줄!\n' },
    {
      name: 'lines are read in order, English spelling, in a loop with {i}, in both streams; reading again replaces',
      source: 'repeat 3 { input word\n print "{i}: {word}" }\ninput other\neprint "{other}/{word}"\n',
      stdin: 'a\n\nc c\nlast\nignored\n', stdout: '1: a\n2: \n3: c c\n', stderr: 'last/c c\n',
    },
    {
      name: 'braces around anything but a name read before stay as written, whatever the input holds',
      source: '출력 "{이름} {x}"\n입력 이름\n출력 "{이름}{{이름}} {x} {}"\n',
      stdin: '{x} \\n 😀\n', stdout: '{이름} {x}\n{x} \\n 😀{{x} \\n 😀} {x} {}\n',
    },
    {
      // Each read takes only its own line: the rest stays for the next read
      // even when it all came at once, or when a line is longer than one read.
      name: 'a long line and many lines arriving together',
      source: '입력 a 입력 b 입력 c\n출력 "{c}|{b}"\n출력 "{a}"',
      stdin: 'x'.repeat(100000) + '\nsecond\nthird\n', stdout: 'third|second\n' + 'x'.repeat(100000) + '\n',
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const run = await compileAndRun(c.source, { stdin: c.stdin });
      assert.deepEqual(run, { status: 0, stdout: c.stdout, stderr: c.stderr ?? '' });
    });
  }

  test('the program waits for the line: the prompt comes out first, the answer after the input', async () => {
    let child;
    let sent = false;
    const run = await compileAndRun(greet, {
      onChild: (c) => { child = c; },
      onStdout: (text) => {
        if (!sent && text === '이름을 입력하세요\n') {
          sent = true;
          child.stdin.write('러너\n');
        }
      },
    });
    assert.equal(sent, true);
    assert.deepEqual(run, { status: 0, stdout: '이름을 입력하세요\n안녕, 러너!\n', stderr: '' });
  });
});

describe('diagnostics', () => {
  const cases = [
    ['출력 "ok"\nfoo "x"\n', ["playground.파로:2: 알 수 없는 명령 'foo'"]],
    ['출력 안녕\n', ['playground.파로:1: \'출력\' 뒤에 "안녕"처럼 따옴표로 감싼 글이 와야 합니다']],
    ['\n\n출력 "열린 따옴표\n', ['playground.파로:3: 따옴표가 닫히지 않았습니다']],
    ['출력 "\\q"\n', ["playground.파로:1: 알 수 없는 이스케이프 '\\q' (쓸 수 있는 것: \\\" \\\\ \\n \\t)"]],
    ['출력 "{i}"\n', ["playground.파로:1: '{i}'는 '반복' 안에서만 쓸 수 있습니다"]],
    ['반복 3초 {\n}\n', ["playground.파로:1: 알 수 없는 단위 '3초' (쓸 수 있는 단위: '번', '회', 'times')"]],
    ['대기 3600001\n', ['playground.파로:1: 밀리초 3600001은(는) 범위 밖입니다 (0부터 3600000까지)']],
    ['종료 1234567890123\n', ["playground.파로:1: 숫자가 너무 큽니다: '1234567890123'"]],
    ['반복 2번\n출력 "x"\n', ["playground.파로:1: '반복 2번' 뒤에 '{'가 와야 합니다"]],
    ['}\n', ["playground.파로:1: 짝이 없는 '}'"]],
    ['출력 "a"\n반복 2번 {\n출력 "b"\n', ["playground.파로:2: '{'가 닫히지 않았습니다"]],
    ['"글만"\n', ['playground.파로:1: 명령이 와야 할 자리에 "글만"이(가) 있습니다']],
    // The name is on the command's own line.
    ['입력\n이름\n', ["playground.파로:1: '입력' 뒤에 '입력 이름'처럼 이름이 와야 합니다", "playground.파로:2: 알 수 없는 명령 '이름'"]],
    ['input "x"\n', ["playground.파로:1: 'input' 뒤에 '입력 이름'처럼 이름이 와야 합니다"]],
    ['반복 2번 { 입력 i }\n', ["playground.파로:1: 'i'는 반복 횟수를 나타내므로 이름으로 쓸 수 없습니다"]],
    ['입력 출력\n', ["playground.파로:1: '출력'은(는) 명령이라 이름으로 쓸 수 없습니다"]],
    // One problem per line, in line order; the rest of a bad line is passed
    // over, and a brace on it still pairs with its partner.
    [
      'foo bar baz\n반복 x {\n  출력 "{i}"\n}\n출력 "ok" 출력\n',
      [
        "playground.파로:1: 알 수 없는 명령 'foo'",
        "playground.파로:2: '반복' 뒤에 반복할 횟수가 와야 합니다",
        "playground.파로:5: '출력' 뒤에 \"안녕\"처럼 따옴표로 감싼 글이 와야 합니다",
      ],
    ],
    [
      '반복 1 {\n'.repeat(65) + '}\n'.repeat(65),
      ["playground.파로:65: '반복'이 너무 깊게 겹쳐 있습니다 (최대 64단계)"],
    ],
    [
      'x\n'.repeat(25),
      [...Array.from({ length: 20 }, (_, i) => `playground.파로:${i + 1}: 알 수 없는 명령 'x'`),
        'playground.파로: 오류가 너무 많아 나머지는 생략합니다'],
    ],
  ];
  for (const [source, lines] of cases) {
    test(`${JSON.stringify(source.slice(0, 40))} -> ${lines[0]}`, async () => {
      const result = await compile(source);
      assert.deepEqual({ status: result.status, stdout: result.stdout, stderr: result.stderr, built: result.built },
        { status: 1, stdout: lines.join('\n') + '\n', stderr: '', built: false });
    });
  }
});

describe('the compiler contract', () => {
  test('a wrong command line gets a usage line and status 2', async () => {
    for (const args of [[], ['--no-pause'], ['--no-pause', 'a', 'b']]) {
      const result = await execute(compilerPath, args, { cwd: root });
      assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
      assert.match(result.stderr, /사용법: compiler\.exe --no-pause/);
    }
  });

  test('an unreadable source gets status 2', async () => {
    const result = await execute(compilerPath, ['--no-pause', nativePath(path.join(root, 'missing.파로'))], { cwd: root });
    assert.equal(result.status, 2, result.stderr);
    assert.match(result.stderr, /소스 파일을 읽을 수 없습니다/);
  });

  test('without demo-runtime beside it the compiler fails with status 1 and says so', async () => {
    const lonelyDir = path.join(root, 'lonely');
    fs.mkdirSync(lonelyDir);
    const lonely = path.join(lonelyDir, 'compiler.exe');
    fs.copyFileSync(compilerPath, lonely);
    fs.chmodSync(lonely, 0o755);
    const result = await compile('출력 "x"', lonely);
    assert.equal(result.status, 1, result.stderr);
    assert.match(result.stderr, /demo-runtime이 컴파일러 옆에 없습니다/);
    assert.equal(result.built, false);
  });

  test('a new build replaces the old playground.exe', async () => {
    const ws = workspaceWith('출력 "old"');
    assert.equal((await execute(compilerPath, ['--no-pause', nativePath(ws.sourcePath)], { cwd: ws.dir })).status, 0);
    fs.writeFileSync(ws.sourcePath, '출력 "new"');
    assert.equal((await execute(compilerPath, ['--no-pause', nativePath(ws.sourcePath)], { cwd: ws.dir })).status, 0);
    assert.equal((await execute(ws.exePath, [], { cwd: root })).stdout, 'new\n');
  });

  test('the bare runtime, with no program attached, says so with status 2', async () => {
    const result = await execute(path.join(demoDir, 'demo-runtime' + exe), [], { cwd: root });
    assert.equal(result.status, 2, result.stderr);
    assert.match(result.stderr, /프로그램이 붙어 있지 않습니다/);
  });
});
