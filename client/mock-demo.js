// The demo compiler's language (demo/README.md), as the mock agent compiles
// and runs it, so that one source gives the same output on the mock and on
// the agent with the demo compiler:
//
//   출력 "글" / print "text"      the text and a line feed to stdout
//   오류 "글" / eprint "text"     the same to stderr
//   대기 500 / wait, sleep        a pause (500ms, 500밀리초 too)
//   반복 3번 { ... } / repeat     the block 3 times; {i} is the pass
//   종료 2 / exit 2               ends with status 2
//   입력 이름 / input name        one line of standard input into 이름;
//                                 later texts show it as {이름}
//
// Diagnostics are the demo compiler's own Korean lines.

const MAX_REPEAT = 1_000_000_000;
const MAX_WAIT_MS = 3_600_000;
const MIN_EXIT = -2_147_483_648;
const MAX_EXIT = 4_294_967_295;
const MAX_DIAGNOSTICS = 20;
const MAX_DEPTH = 64;

const KEYWORDS = {
  출력: 'print', print: 'print',
  오류: 'eprint', eprint: 'eprint',
  대기: 'wait', wait: 'wait', sleep: 'wait',
  종료: 'exit', exit: 'exit',
  반복: 'repeat', repeat: 'repeat',
  입력: 'input', input: 'input',
};

const isSpace = (c) => c === ' ' || c === '\t' || c === '\r' || c === '\n';
const isDigit = (c) => c >= '0' && c <= '9';
const endsWord = (c) => isSpace(c) || c === '{' || c === '}' || c === '"' || c === '#';

// Tokens: {kind: 'word'|'number'|'text'|'open'|'close'|'bad', line, spelling, ...}.
function tokenize(source) {
  const tokens = [];
  let pos = 0;
  let line = 1;
  const takeWord = () => {
    const start = pos;
    while (pos < source.length && !endsWord(source[pos])) pos++;
    return source.slice(start, pos);
  };
  while (pos < source.length) {
    const c = source[pos];
    if (c === '#') {
      while (pos < source.length && source[pos] !== '\n') pos++;
    } else if (isSpace(c)) {
      if (c === '\n') line++;
      pos++;
    } else if (c === '{' || c === '}') {
      tokens.push({ kind: c === '{' ? 'open' : 'close', line, spelling: c });
      pos++;
    } else if (c === '"') {
      tokens.push(text());
    } else if (isDigit(c) || (c === '-' && isDigit(source[pos + 1] ?? ''))) {
      const start = pos;
      if (c === '-') pos++;
      const digitsStart = pos;
      while (pos < source.length && isDigit(source[pos])) pos++;
      const digits = source.slice(digitsStart, pos);
      const unit = takeWord();
      const spelling = source.slice(start, pos);
      if (digits.length > 12) tokens.push({ kind: 'bad', line, spelling, error: `숫자가 너무 큽니다: '${spelling}'` });
      else tokens.push({ kind: 'number', line, spelling, number: (c === '-' ? -1 : 1) * Number(digits), unit });
    } else {
      tokens.push({ kind: 'word', line, spelling: takeWord() });
    }
  }
  return tokens;

  // A quoted text on one line: escapes \" \\ \n \t, and {name} pieces.
  function text() {
    const start = ++pos;
    const pieces = [];
    let literal = '';
    while (pos < source.length && source[pos] !== '"' && source[pos] !== '\n') {
      const placeholder = /^\{([^{}"\s\\]+)\}/.exec(source.slice(pos, pos + 200));
      if (placeholder) {
        if (literal) pieces.push({ literal });
        literal = '';
        pieces.push({ name: placeholder[1] });
        pos += placeholder[0].length;
        continue;
      }
      const ch = source[pos++];
      if (ch !== '\\') {
        literal += ch;
        continue;
      }
      const escaped = source[pos] ?? '';
      const known = { '"': '"', '\\': '\\', n: '\n', t: '\t' };
      if (!(escaped in known)) {
        const shown = '\\' + (escaped === '\n' ? '' : String.fromCodePoint(source.codePointAt(pos) ?? 0).replace('\0', ''));
        while (pos < source.length && source[pos] !== '\n') {
          const skipped = source[pos++];
          if (skipped === '\\' && pos < source.length && source[pos] !== '\n') pos++;
          else if (skipped === '"') break;
        }
        return { kind: 'bad', line, spelling: shown, error: `알 수 없는 이스케이프 '${shown}' (쓸 수 있는 것: \\" \\\\ \\n \\t)` };
      }
      literal += known[escaped];
      pos++;
    }
    if (source[pos] !== '"') {
      return { kind: 'bad', line, spelling: source.slice(start - 1, pos), error: '따옴표가 닫히지 않았습니다' };
    }
    const spelling = source.slice(start, pos);
    pos++;
    if (literal) pieces.push({ literal });
    return { kind: 'text', line, spelling, pieces };
  }
}

const quoted = (t) => `'${t}'`;
const shown = (token) => (token.kind === 'text' ? `"${token.spelling}"` : quoted(token.spelling));

// Compiles demo source: {ok: true, program} or {ok: false, output}, where
// output holds the diagnostics as the demo compiler prints them.
export function compileDemo(source, fileName = 'playground.파로') {
  const tokens = tokenize(source);
  const diagnostics = [];
  let truncated = false;
  const program = [];
  const open = [];
  const names = new Set();
  let pos = 0;
  let recoveringLine = 0;
  const peek = () => tokens[pos];
  const report = (line, message) => {
    if (diagnostics.length === MAX_DIAGNOSTICS) truncated = true;
    else diagnostics.push({ line, message });
  };
  const fail = (line, message) => {
    report(line, message);
    recoveringLine = line;
    while (peek() && peek().line === line && peek().kind !== 'open' && peek().kind !== 'close') pos++;
  };
  const numberArgument = (word, what, units, min, max) => {
    const number = peek();
    if (number?.kind !== 'number') {
      if (number?.kind === 'bad') fail(number.line, tokens[pos++].error);
      else fail(word.line, `${quoted(word.spelling)} 뒤에 ${what}가 와야 합니다`);
      return null;
    }
    pos++;
    let { spelling, unit } = number;
    const next = peek();
    if (unit === '' && next?.kind === 'word' && next.line === number.line && next.spelling !== '' && units.includes(next.spelling)) {
      unit = tokens[pos++].spelling;
      spelling += ' ' + unit;
    }
    if (!units.includes(unit)) {
      const allowed = units.filter((u) => u !== '').map(quoted).join(', ');
      fail(number.line, `알 수 없는 단위 ${quoted(spelling)}` + (allowed === '' ? ' (숫자만 씁니다)' : ` (쓸 수 있는 단위: ${allowed})`));
      return null;
    }
    if (number.number < min || number.number > max) {
      fail(number.line, `${what} ${number.number}은(는) 범위 밖입니다 (${min}부터 ${max}까지)`);
      return null;
    }
    return { value: number.number, spelling };
  };

  while (pos < tokens.length) {
    const token = tokens[pos++];
    if (token.kind === 'open') {
      if (token.line !== recoveringLine) report(token.line, "'{' 앞에 '반복 3번'처럼 반복할 횟수가 와야 합니다");
      open.push({ emitted: false, line: token.line });
    } else if (token.kind === 'close') {
      if (open.length === 0) {
        report(token.line, "짝이 없는 '}'");
        continue;
      }
      const loop = open.pop();
      if (loop.emitted) {
        program[loop.index].end = program.length;
        program.push({ op: 'end', start: loop.index });
      }
    } else if (token.kind === 'bad') {
      fail(token.line, token.error);
    } else if (token.kind !== 'word') {
      fail(token.line, `명령이 와야 할 자리에 ${shown(token)}이(가) 있습니다`);
    } else if (!Object.hasOwn(KEYWORDS, token.spelling)) {
      fail(token.line, `알 수 없는 명령 ${quoted(token.spelling)}`);
    } else {
      command(KEYWORDS[token.spelling], token);
    }
  }
  for (const loop of open) report(loop.line, "'{'가 닫히지 않았습니다");

  if (diagnostics.length > 0) {
    diagnostics.sort((a, b) => a.line - b.line);
    let output = diagnostics.map((d) => `${fileName}:${d.line}: ${d.message}\n`).join('');
    if (truncated) output += `${fileName}: 오류가 너무 많아 나머지는 생략합니다\n`;
    return { ok: false, status: 1, output };
  }
  return { ok: true, program };

  function command(kind, word) {
    if (kind === 'print' || kind === 'eprint') {
      const text = peek();
      if (text?.kind !== 'text') {
        if (text?.kind === 'bad') fail(text.line, tokens[pos++].error);
        else fail(word.line, `${quoted(word.spelling)} 뒤에 "안녕"처럼 따옴표로 감싼 글이 와야 합니다`);
        return;
      }
      pos++;
      // {i} is the loop's pass; {name} a name an earlier 입력 filled;
      // anything else in braces is plain text.
      const pieces = text.pieces.map((p) => {
        if (p.name === undefined || p.name === 'i' || names.has(p.name)) return p;
        return { literal: `{${p.name}}` };
      });
      if (pieces.some((p) => p.name === 'i') && open.length === 0) {
        fail(text.line, "'{i}'는 '반복' 안에서만 쓸 수 있습니다");
        return;
      }
      program.push({ op: kind, pieces });
    } else if (kind === 'wait') {
      const ms = numberArgument(word, '밀리초', ['', 'ms', '밀리초'], 0, MAX_WAIT_MS);
      if (ms) program.push({ op: 'wait', number: ms.value });
    } else if (kind === 'exit') {
      const status = numberArgument(word, '종료 코드', [''], MIN_EXIT, MAX_EXIT);
      if (status) program.push({ op: 'exit', number: status.value });
    } else if (kind === 'input') {
      const name = peek();
      if (name?.kind !== 'word' || name.line !== word.line) {
        fail(word.line, `${quoted(word.spelling)} 뒤에 이름이 와야 합니다`);
        return;
      }
      pos++;
      names.add(name.spelling);
      program.push({ op: 'input', name: name.spelling });
    } else {
      const count = numberArgument(word, '반복할 횟수', ['', '번', '회', 'times'], 0, MAX_REPEAT);
      if (!count) return;
      const brace = peek();
      if (brace?.kind !== 'open') {
        fail(word.line, `${quoted(word.spelling + ' ' + count.spelling)} 뒤에 '{'가 와야 합니다`);
        return;
      }
      pos++;
      if (open.length >= MAX_DEPTH) {
        report(word.line, `'반복'이 너무 깊게 겹쳐 있습니다 (최대 ${MAX_DEPTH}단계)`);
        open.push({ emitted: false, line: brace.line });
        return;
      }
      open.push({ emitted: true, index: program.length, line: brace.line });
      program.push({ op: 'repeat', number: count.value, end: -1 });
    }
  }
}

// Runs a compiled demo program; io as runScript's in mock-script.js.
export async function runDemo(program, io) {
  const loops = [];
  const values = new Map();
  const render = (pieces) => pieces.map((p) => {
    if (p.literal !== undefined) return p.literal;
    if (p.name === 'i') return String(loops.at(-1)?.pass ?? 0);
    return values.get(p.name) ?? '';
  }).join('') + '\n';
  let pc = 0;
  while (pc < program.length) {
    if (io.signal.aborted) return null;
    const step = program[pc];
    switch (step.op) {
      case 'print':
      case 'eprint':
        io.write(step.op === 'print' ? 'stdout' : 'stderr', Buffer.from(render(step.pieces), 'utf8'));
        pc++;
        break;
      case 'wait':
        await io.sleep(step.number);
        pc++;
        break;
      case 'exit':
        return step.number;
      case 'input': {
        // One line without its line feed (and a carriage return before
        // it); the empty text at the end of the input.
        const line = await io.readLine();
        values.set(step.name, (line ?? '').replace(/\r?\n$/, ''));
        pc++;
        break;
      }
      case 'repeat':
        if (step.number <= 0) pc = step.end + 1;
        else {
          loops.push({ start: pc, pass: 1 });
          pc++;
        }
        break;
      case 'end': {
        const loop = loops.at(-1);
        if (loop.pass < program[loop.start].number) {
          loop.pass++;
          pc = loop.start + 1;
        } else {
          loops.pop();
          pc++;
        }
        // A long loop of prints still lets the socket drain.
        if ((loop.pass & 1023) === 0) await new Promise((resolve) => setImmediate(resolve));
        break;
      }
    }
  }
  return io.signal.aborted ? null : 0;
}
