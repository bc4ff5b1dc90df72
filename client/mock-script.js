// The little script language that the mock agent "compiles" and "runs" in
// place of a real compiler and program. It is the language of the
// repository's test fixtures (fixtures/README.md), so one source text
// drives both the mock and the real agent with the fixture compiler; only
// the commands a page test needs are understood, and anything else is
// refused at compile time with the fixture compiler's own message.
//
//   @print TEXT / @eprint TEXT   the compiler prints TEXT (to its output)
//   @sleep MS                    the compiler takes MS milliseconds
//   @exit N                      the compiler fails with status N
//   @noexe                       the compiler succeeds but writes no program
//   out TEXT / err TEXT          a line to stdout / stderr
//   outraw TEXT / errraw TEXT    TEXT without a line feed
//   outrep N TEXT / errrep N TEXT  TEXT N times, no line feed
//   lines N PREFIX               N lines PREFIX1 .. PREFIXN to stdout
//   sleep MS                     pause
//   spin                         never ends by itself
//   crash                        ends as a crashed program does
//   exit N                       ends at once with status N
//   stdin                        reads standard input to its end and
//                                prints how many bytes it held
// Text takes the escapes \n \r \t \\ and \xHH.
//
// A source in the demo compiler's language (mock-demo.js) is taken as such:
// a source is in the fixture language when one of its lines starts with
// `@` or with a command only that language has.

import { compileDemo, runDemo } from './mock-demo.js';

const COMMANDS = {
  out: 'text', err: 'text', outraw: 'text', errraw: 'text',
  outrep: 'number text', errrep: 'number text', lines: 'number text',
  sleep: 'number', spin: 'none', crash: 'none', exit: 'status', stdin: 'none',
};

// Words of the fixture language that the demo language does not have.
const FIXTURE_ONLY = /^[ \t]*(@|(out|err|outraw|errraw|outrep|errrep|lines|spin|crash|stdin|holdpipes|cwd|env|stamp|injob|args|fds|raise|pid)( |\r?$))/m;


export function isFixtureSource(source) {
  return FIXTURE_ONLY.test(source);
}

// Compiles either language: {ok: true, program, output, sleepMs} or
// {ok: false, status, output, sleepMs}; `noExecutable` for @noexe.
export function compileSource(source, fileName = 'playground.파로') {
  if (isFixtureSource(source)) return { ...compileScript(source, fileName), language: 'fixture' };
  const demo = compileDemo(source, fileName);
  return { output: '', sleepMs: 0, ...demo, language: 'demo' };
}

// Runs what compileSource made; see runScript for io.
export function runProgram(compiled, io) {
  return compiled.language === 'demo' ? runDemo(compiled.program, io) : runScript(compiled.program, io);
}

function unescape(text) {
  const parts = [];
  const escapes = { n: '\n', r: '\r', t: '\t', '\\': '\\' };
  let rest = text;
  for (let slash = rest.indexOf('\\'); slash >= 0; slash = rest.indexOf('\\')) {
    parts.push(Buffer.from(rest.slice(0, slash), 'utf8'));
    const next = rest[slash + 1];
    if (next in escapes) {
      parts.push(Buffer.from(escapes[next]));
      rest = rest.slice(slash + 2);
    } else if (next === 'x' && /^[0-9a-fA-F]{2}$/.test(rest.slice(slash + 2, slash + 4))) {
      parts.push(Buffer.from([parseInt(rest.slice(slash + 2, slash + 4), 16)]));
      rest = rest.slice(slash + 4);
    } else {
      return null;
    }
  }
  parts.push(Buffer.from(rest, 'utf8'));
  return Buffer.concat(parts);
}

const isNumber = (t) => /^\d{1,18}$/.test(t);

function splitWord(line) {
  const space = line.indexOf(' ');
  return space < 0 ? [line, ''] : [line.slice(0, space), line.slice(space + 1)];
}

function parseCommand(line) {
  const [word, rest] = splitWord(line);
  const shape = Object.hasOwn(COMMANDS, word) ? COMMANDS[word] : null;
  if (!shape) return { problem: `unknown command '${word}'` };
  const command = { op: word };
  if (shape === 'none') {
    return rest === '' ? command : { problem: `unexpected argument '${rest}'` };
  }
  if (shape === 'status') {
    const negative = rest.startsWith('-');
    if (!isNumber(negative ? rest.slice(1) : rest)) return { problem: `bad exit status '${rest}'` };
    command.number = Number(rest);
    return command;
  }
  let textPart = rest;
  if (shape !== 'text') {
    const [numberText, tail] = shape === 'number' ? [rest, ''] : splitWord(rest);
    if (!isNumber(numberText)) return { problem: `bad number '${numberText}'` };
    command.number = Number(numberText);
    textPart = tail;
  }
  if (shape !== 'number') {
    command.bytes = unescape(textPart);
    if (command.bytes === null) return { problem: `bad escape in '${rest}'` };
  }
  return command;
}

// Compiles source: {ok: true, program, output} or {ok: false, status,
// output}. `output` is what the compiler printed; `sleepMs` how long it took.
export function compileScript(source, fileName = 'playground.파로') {
  const lines = source.split('\n').map((l) => (l.endsWith('\r') ? l.slice(0, -1) : l));
  if (lines.length > 0 && lines[lines.length - 1] === '' && source.endsWith('\n')) lines.pop();
  let output = '';
  let sleepMs = 0;
  const diagnose = (index, problem) => ({ ok: false, status: 1, output: output + `${fileName}:${index + 1}: ${problem}\n`, sleepMs });
  for (const [index, line] of lines.entries()) {
    if (!line.startsWith('@')) continue;
    const [word, rest] = splitWord(line);
    const text = () => unescape(rest)?.toString('utf8');
    if (word === '@print' || word === '@eprint') {
      if (text() === undefined) return diagnose(index, `bad escape in '${rest}'`);
      output += text() + '\n';
    } else if (word === '@sleep' && isNumber(rest)) sleepMs += Number(rest);
    else if (word === '@exit' && /^-?\d{1,18}$/.test(rest)) return { ok: false, status: Number(rest), output, sleepMs };
    else if (word === '@noexe' && rest === '') return { ok: true, noExecutable: true, output, sleepMs };
    else return diagnose(index, `unknown directive '${word}'`);
  }
  const program = [];
  for (const [index, line] of lines.entries()) {
    if (line.startsWith('@') || /^[ \t]*(#|$)/.test(line)) continue;
    const command = parseCommand(line);
    if (command.problem) return diagnose(index, command.problem);
    program.push(command);
  }
  return { ok: true, program, output, sleepMs };
}

// Cuts one output stream into lines as the agent does: the line feed and
// one carriage return before it go, and a line longer than maxLine bytes is
// passed on in pieces that never split a UTF-8 character.
export class LineCutter {
  constructor(emit, maxLine = 65535) {
    this.emit = emit;
    this.maxLine = maxLine;
    this.pending = Buffer.alloc(0);
  }

  feed(bytes) {
    let data = Buffer.concat([this.pending, bytes]);
    for (let lf = data.indexOf(10); lf >= 0; lf = data.indexOf(10)) {
      let line = data.subarray(0, lf);
      if (line.at(-1) === 13) line = line.subarray(0, -1);
      this.emitPieces(line, true);
      data = data.subarray(lf + 1);
    }
    this.pending = this.emitPieces(data, false);
  }

  finish() {
    let line = this.pending;
    this.pending = Buffer.alloc(0);
    if (line.length === 0) return;
    if (line.at(-1) === 13) line = line.subarray(0, -1);
    this.emitPieces(line, true);
  }

  // Emits whole pieces of line; the rest is emitted too when complete,
  // else returned to wait for more bytes.
  emitPieces(line, complete) {
    while (line.length > this.maxLine) {
      let cut = this.maxLine;
      while (cut > 0 && (line[cut] & 0xc0) === 0x80) cut--;
      if (cut === 0) cut = this.maxLine;
      this.emit(line.subarray(0, cut));
      line = line.subarray(cut);
    }
    if (complete) {
      this.emit(line);
      return Buffer.alloc(0);
    }
    return Buffer.from(line);
  }
}

// Runs a compiled program. io: write(stream, bytes) receives its output;
// sleep(ms), readLine() (a line with its line feed, or what is left, or
// null at the end) and readAll() (the rest of the input) wait on signal
// too; crashStatus. Resolves with its exit status, or null when signal
// ended it first.
export async function runScript(program, io) {
  const { write, signal } = io;
  for (const command of program) {
    if (signal.aborted) return null;
    switch (command.op) {
      case 'out': write('stdout', Buffer.concat([command.bytes, Buffer.from('\n')])); break;
      case 'err': write('stderr', Buffer.concat([command.bytes, Buffer.from('\n')])); break;
      case 'outraw': write('stdout', command.bytes); break;
      case 'errraw': write('stderr', command.bytes); break;
      case 'outrep': write('stdout', Buffer.alloc(command.bytes.length * command.number, command.bytes)); break;
      case 'errrep': write('stderr', Buffer.alloc(command.bytes.length * command.number, command.bytes)); break;
      case 'lines': {
        const prefix = command.bytes.toString('latin1');
        for (let i = 1; i <= command.number; i += 2000) {
          let chunk = '';
          for (let j = i; j < i + 2000 && j <= command.number; j++) chunk += prefix + j + '\n';
          write('stdout', Buffer.from(chunk, 'latin1'));
          // Lets the socket drain, as a pipe's reader would.
          await new Promise((resolve) => setImmediate(resolve));
          if (signal.aborted) return null;
        }
        break;
      }
      case 'sleep': await io.sleep(command.number); break;
      case 'spin': await io.sleep(2 ** 31 - 1); break;
      case 'crash': return io.crashStatus;
      case 'exit': return command.number;
      case 'stdin': {
        const all = await io.readAll();
        if (all === null) return null;
        write('stdout', Buffer.from(`${all.length}\n`));
        break;
      }
    }
  }
  return signal.aborted ? null : 0;
}
