// Facts written down twice: in the agent's C++ and in the JavaScript side
// (the mock agent, the client module, the playground page) or the docs.
// Each test reads both from the sources and says exactly what differs, so
// that whoever changes one side learns which other place to change.
// Needs no build and no npm modules: run by the format stage of scripts/test.sh.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const read = (file) => fs.readFileSync(path.join(root, file), 'utf8');

// The one match of pattern in file, its first group; fails naming the file.
function one(file, pattern) {
  const m = read(file).match(pattern);
  assert.ok(m, `${file}: found no ${pattern}; the drift check must be taught the new form`);
  return m[1];
}

// Every match of pattern in text, the first group of each.
const all = (text, pattern) => [...text.matchAll(pattern)].map((m) => m[1]);

// The section of a markdown file from its heading to the next heading of that level.
function section(file, heading) {
  const text = read(file);
  const start = text.indexOf(`\n${heading}\n`);
  assert.ok(start >= 0, `${file} has no section "${heading}"`);
  const level = heading.split(' ')[0];
  const rest = text.slice(start + heading.length + 2);
  const end = rest.search(new RegExp(`\\n${level} `));
  return end < 0 ? rest : rest.slice(0, end);
}

function differences(label, got, want) {
  const missing = want.filter((x) => !got.includes(x));
  const extra = got.filter((x) => !want.includes(x));
  const lines = [];
  if (missing.length) lines.push(`${label} lacks: ${missing.join(', ')}`);
  if (extra.length) lines.push(`${label} has, beyond the agent: ${extra.join(', ')}`);
  return lines;
}

test('the source map in docs/developing.md names every file in agent/', () => {
  const map = section('docs/developing.md', '## Source map');
  // `agent/x.hpp` names that file alone; `agent/x.*` names agent/x.cpp and
  // agent/x.hpp and, for a platform facility, its _posix, _win32 and
  // _common files too. A name starting with platform/ is inside agent/.
  const names = all(map, /`([^`]+)`/g).map((n) => (n.startsWith('platform/') ? `agent/${n}` : n));
  const stem = (file) => file.slice(0, file.lastIndexOf('.'));
  const facility = (file) => stem(file).replace(/_(posix|win32|common)$/, '');
  const named = (file) => names.some((n) => n === file ||
    (n.endsWith('.*') && [stem(file), facility(file)].includes(n.slice(0, -2))));
  const files = fs.readdirSync(path.join(root, 'agent'), { recursive: true })
    .map((f) => `agent/${f.split(path.sep).join('/')}`)
    .filter((f) => /\.(cpp|hpp)$/.test(f))
    .sort();
  const missing = files.filter((f) => !named(f));
  assert.deepEqual(missing, [],
    `docs/developing.md's source map names none of these; add a row or a name (agent/x.* or platform/x.*) for each:\n  ${missing.join('\n  ')}`);
});

test('the accepted origins are the same in the agent, the mock agent, the playground page and the protocol', () => {
  const agentOrigins = all(one('agent/handshake.cpp', /kAllowedOrigins = \{([^}]*)\}/), /"([^"]+)"/g);
  const preview = [one('agent/handshake.cpp', /kPreviewOriginPrefix = "([^"]+)"/),
    one('agent/handshake.cpp', /kPreviewDomainSuffix = "([^"]+)"/)];
  const problems = [];
  problems.push(...differences('client/mock-agent.js ALLOWED_ORIGINS', all(one('client/mock-agent.js', /ALLOWED_ORIGINS = \[([^\]]*)\]/), /'([^']+)'/g), agentOrigins));
  const mockPreview = [one('client/mock-agent.js', /PREVIEW_PREFIX = '([^']+)'/), one('client/mock-agent.js', /PREVIEW_SUFFIX = '([^']+)'/)];
  problems.push(...differences('client/mock-agent.js PREVIEW_PREFIX and PREVIEW_SUFFIX', mockPreview, preview));
  const local = agentOrigins.filter((o) => o.startsWith('http://localhost:'));
  problems.push(...differences('web/app.js LOCAL_ORIGINS', all(one('web/app.js', /LOCAL_ORIGINS = \[([^\]]*)\]/), /'([^']+)'/g), local));
  const documented = all(section('docs/protocol.md', '## Connecting'), /^\| `(https?:[^`]+)` \|/gm);
  const previewForm = `${preview[0]}<anything>${preview[1]}`;
  problems.push(...differences('docs/protocol.md origin table', documented, [...agentOrigins, previewForm]));
  assert.deepEqual(problems, [], `the origins agent/handshake.cpp accepts differ elsewhere:\n  ${problems.join('\n  ')}`);
});

test('the no-build text is the same in the agent, the client module, the mock agent and the protocol', () => {
  const cppLiteral = one('agent/session.cpp', /sendStartFailure\([^"]*"([^"]*)"\)/);
  const text = JSON.parse(`"${cppLiteral}"`);
  const problems = [];
  for (const file of ['client/mock-agent.js', 'client/paro-agent-client.js']) {
    const js = JSON.parse(`"${one(file, /NO_BUILD_TEXT = '([^']*)'/)}"`);
    if (js !== text) problems.push(`${file} NO_BUILD_TEXT is ${JSON.stringify(js)}`);
  }
  const doc = read('docs/protocol.md');
  if (!doc.includes(`| "${cppLiteral}" | \`stderr\``)) problems.push('docs/protocol.md lists no stderr text "' + cppLiteral + '"');
  assert.deepEqual(problems, [], `agent/session.cpp sends ${JSON.stringify(text)} for a run with no build, but:\n  ${problems.join('\n  ')}`);
});

test('the run time limit is the same in the agent, the mock agent, the page and the protocol', () => {
  const seconds = Number(one('agent/runner.hpp', /kMaxRunTime\{(\d+)\}/));
  const problems = [];
  const mockMs = Number(one('client/mock-agent.js', /timeLimitMs = (\d+)/));
  if (mockMs !== seconds * 1000) problems.push(`client/mock-agent.js timeLimitMs defaults to ${mockMs}`);
  const pageSeconds = Number(one('web/explain.js', /limitSeconds = (\d+)/));
  if (pageSeconds !== seconds) problems.push(`web/explain.js limitSeconds defaults to ${pageSeconds}`);
  const documented = new Set(all(read('docs/protocol.md'), /(\d+)-second limit/g).map(Number));
  if (documented.size !== 1 || !documented.has(seconds)) problems.push(`docs/protocol.md speaks of the ${[...documented].join(', ')}-second limit`);
  assert.deepEqual(problems, [], `agent/runner.hpp limits a run to ${seconds} s, but:\n  ${problems.join('\n  ')}`);
});

test('the message types are the same in the agent, the protocol reference and the architecture', () => {
  const cpp = fs.readdirSync(path.join(root, 'agent')).filter((f) => f.endsWith('.cpp')).map((f) => read(`agent/${f}`)).join('\n');
  const incoming = [...new Set(all(cpp, /request\.Type == "(\w+)"/g))].sort();
  const outgoing = [...new Set([...all(cpp, /\.Type = "(\w+)"/g), ...all(cpp, /OutputLineEncoder \w+\("(\w+)"\)/g)])].sort();
  const problems = [];
  const messages = section('docs/protocol.md', '## Messages');
  problems.push(...differences('docs/protocol.md "Page to agent"', [...new Set(all(messages, /^\| `\{"type":"(\w+)"/gm))].sort(), incoming));
  problems.push(...differences('docs/protocol.md "Agent to page"', all(messages, /^\| `(\w+)` \|/gm).sort(), outgoing));
  const dispatch = all(read('docs/architecture.md'), /^ {7}(\w+) +->/gm).filter((t) => t !== 'unknown').sort();
  problems.push(...differences('docs/architecture.md dispatch list', dispatch, incoming));
  assert.deepEqual(problems, [],
    `the agent reads ${incoming.join(', ')} and sends ${outgoing.join(', ')}, but:\n  ${problems.join('\n  ')}`);
});
