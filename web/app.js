// The playground page: an editor, the agent's connection, compile and run,
// and a terminal-like input line for programs that read. Everything it knows
// about the agent comes from paro-agent-client.js and docs/protocol.md.
// Every text from the agent or a program is shown as text.
import { AgentClient, DEFAULT_AGENT_URL } from './paro-agent-client.js';
import { LineAnnouncer } from './announcer.js';
import { CodeEditor } from './editor.js';
import { explainConnection, explainRunEnd, explainRunError, versionAtLeast } from './explain.js';
import { OutputView } from './output-view.js';

// The origins the agent takes pages from on this machine.
const LOCAL_ORIGINS = ['http://localhost:3000', 'http://localhost:3001'];

const $ = (id) => document.getElementById(id);
const ui = {
  connection: $('connection'),
  connectionHint: $('connection-hint'),
  reconnect: $('reconnect'),
  source: $('source'),
  compile: $('compile'),
  run: $('run'),
  runReason: $('run-reason'),
  stop: $('stop'),
  build: $('build'),
  buildStatus: $('build-status'),
  buildPathLine: $('build-path-line'),
  buildPath: $('build-path'),
  buildErrors: $('build-errors'),
  runStatus: $('run-status'),
  exitStatus: $('exit-status'),
  exitDetail: $('exit-detail'),
  copy: $('copy'),
  copyStatus: $('copy-status'),
  save: $('save'),
  clear: $('clear'),
  inputForm: $('input-form'),
  stdin: $('stdin'),
  stdinSend: $('stdin-send'),
  stdinEnd: $('stdin-end'),
  stdinHelp: $('stdin-help'),
};
const STDIN_HELP = ui.stdinHelp.textContent;

// Set by the page's developer in index.html.
const meta = (name) => document.querySelector(`meta[name="${name}"]`)?.content ?? '';
const requiredVersion = meta('paro-agent-version');
const downloadUrl = meta('paro-agent-download');

const editor = new CodeEditor($('source'), $('line-numbers'));
const announcer = new LineAnnouncer($('output-announcer'));
const output = new OutputView($('output'), $('output-dropped'), $('output-empty'));
output.onText = (stream, text) => announcer.add(stream, text);

// ?agent=ws://127.0.0.1:NNNN/ points the page at another address (tests
// reach an agent through a relay that way).
const agentUrl = new URLSearchParams(location.search).get('agent') || DEFAULT_AGENT_URL;
const client = new AgentClient({ url: agentUrl, ...(requiredVersion ? { requireVersion: requiredVersion } : {}) });
// A client with interactive runs also gives output as it comes (a prompt
// before its line feed) and knows versions itself; an older one gives
// whole lines only.
const clientKnowsInput = 'canInteract' in client;

let compiling = false;
let starting = false; // between 실행 and the run's start (a stop may come first)
let builtSource = null; // the source of this connection's last successful build
let shownRun = null; // the run whose output and end the page shows
let inputRun = null; // the interactive run the input line writes to
let inputEnded = false;
let stopAsked = false;

// Buttons are disabled with aria-disabled, not the disabled attribute: a
// focused button that disables itself keeps the focus instead of sending
// it to the top of the page.
function setEnabled(button, enabled) {
  button.setAttribute('aria-disabled', String(!enabled));
}
const isEnabled = (button) => button.getAttribute('aria-disabled') !== 'true' && !button.hidden;

// Hides an element; if it held the focus, the focus goes to `next`.
function setHidden(element, hidden, next) {
  if (hidden && element.contains(document.activeElement)) next.focus();
  element.hidden = hidden;
}

function setBuild(state, status, { path = '', errors = null } = {}) {
  ui.build.dataset.state = state;
  ui.buildStatus.textContent = status;
  ui.buildPath.textContent = path;
  ui.buildPathLine.hidden = path === '';
  ui.buildErrors.hidden = errors === null;
  ui.buildErrors.replaceChildren(...(errors === null ? [] : errorLines(errors)));
}

// The compiler's lines, those that name a line of the source as buttons
// that take the learner there.
function errorLines(errors) {
  return errors.replace(/\n$/, '').split('\n').map((line) => {
    const at = /^playground\.파로:(\d+):/.exec(line);
    const element = document.createElement(at ? 'button' : 'div');
    element.className = 'error-line';
    element.textContent = line;
    if (at) {
      element.type = 'button';
      element.title = `${at[1]}번째 줄로 이동`;
      element.addEventListener('click', () => editor.goToLine(Number(at[1])));
    }
    return element;
  });
}

function setRunStatus(state, text, detail = '') {
  ui.runStatus.dataset.state = state;
  ui.exitStatus.textContent = text;
  ui.exitDetail.textContent = detail;
  ui.exitDetail.hidden = detail === '';
}

const inputOpen = () => inputRun !== null && !inputRun.ended && !inputEnded;

function updateButtons() {
  const connected = client.connected;
  const busy = compiling || starting;
  // One run at a time: a new one replaces a running one only where the
  // agent can stop it; otherwise 실행 waits for the end.
  const runWaits = client.running && !client.canStop;
  setEnabled(ui.compile, connected && !busy);
  setEnabled(ui.run, connected && !busy && !runWaits);
  ui.runReason.textContent = !connected ? '에이전트에 연결되면 컴파일하고 실행할 수 있습니다'
    : runWaits ? '이 에이전트는 프로그램을 중지하지 못해, 실행 중인 프로그램이 끝나야 다시 실행할 수 있습니다'
      : busy || ui.source.value === builtSource ? '' : '실행하면 지금 소스를 먼저 컴파일합니다';
  setHidden(ui.stop, !client.canStop, ui.run);
  setEnabled(ui.stop, client.running && !stopAsked);
  const open = inputOpen();
  for (const control of [ui.stdin, ui.stdinSend, ui.stdinEnd]) setEnabled(control, open);
  ui.stdin.readOnly = !open;
  ui.stdin.placeholder = open ? '여기에 입력하고 Enter'
    : connected && !canInteract() ? '이 에이전트는 입력을 받지 못합니다' : '';
}

function canInteract() {
  return clientKnowsInput ? client.canInteract : false;
}

function showConnection(detail) {
  if (detail.state !== 'connected') builtSource = null;
  const outdatedHere = !clientKnowsInput && detail.state === 'connected' && requiredVersion &&
    !versionAtLeast(detail.version ?? null, requiredVersion);
  const [badge, hint] = explainConnection(outdatedHere ? { ...detail, state: 'outdated', required: requiredVersion } : detail,
    { pageOrigin: location.origin, allowedLocalOrigins: LOCAL_ORIGINS });
  ui.connection.dataset.state = outdatedHere ? 'outdated' : detail.state;
  ui.connection.textContent = badge;
  ui.connectionHint.replaceChildren(hint);
  if (detail.state === 'outdated' || outdatedHere) {
    const link = document.createElement('a');
    link.href = downloadUrl;
    link.textContent = '새 에이전트 내려받기';
    ui.connectionHint.append(' ', link);
  }
  // A button where nothing happens by itself: waiting for a gesture, given
  // up, refused for good, or trying only slowly.
  const waiting = detail.state === 'idle' || detail.state === 'closed' ||
    (['not-running', 'refused', 'blocked', 'outdated'].includes(detail.state) &&
      (typeof detail.retryInMs !== 'number' || detail.slow === true));
  setHidden(ui.reconnect, !waiting, ui.compile);
  updateButtons();
}

async function compileNow() {
  const source = ui.source.value;
  compiling = true;
  setBuild('compiling', '컴파일하는 중…');
  updateButtons();
  try {
    const result = await client.compile(source);
    builtSource = result.ok ? source : null;
    if (result.ok) setBuild('success', result.message || '컴파일 성공', { path: result.exePath });
    // A compiler that failed silently sends no errors at all.
    else setBuild('error', '컴파일 실패', { errors: result.errors || '(컴파일러가 아무것도 출력하지 않았습니다)' });
    return result.ok;
  } catch {
    builtSource = null;
    setBuild('error', '연결이 끊겨 컴파일 결과를 받지 못했습니다');
    return false;
  } finally {
    compiling = false;
    updateButtons();
  }
}

async function run({ focusInput = false } = {}) {
  starting = true;
  updateButtons();
  try {
    if (client.running) {
      shownRun = null;
      setRunStatus('running', '이전 실행을 중지하는 중…');
      await client.stop().catch(() => null);
    }
    // 실행 runs what the editor shows: compiled first when it is not built.
    if (ui.source.value !== builtSource) {
      starting = false;
      const built = await compileNow();
      starting = true;
      if (!built) {
        setRunStatus('failed', '컴파일하지 못해 실행하지 않았습니다');
        return;
      }
    }
    if (!client.connected) return;
    output.clear();
    announcer.clear();
    stopAsked = false;
    setRunStatus('running', '실행 중…');
    const interactive = canInteract();
    let current;
    try {
      current = await client.run(interactive ? { interactive: true } : undefined);
    } catch (err) {
      setRunStatus('failed', explainRunError(err));
      return;
    }
    shownRun = current;
    // 'output' gives text as it came, a prompt before its line feed too.
    if (clientKnowsInput) current.addEventListener('output', (e) => output.append(e.detail.stream, e.detail.text));
    else current.addEventListener('line', (e) => output.append(e.detail.stream, e.detail.text));
    if (interactive) {
      inputRun = current;
      inputEnded = false;
      ui.stdinHelp.textContent = STDIN_HELP;
    }
    current.done.then((end) => {
      if (inputRun === current) inputRun = null;
      updateButtons();
      // A run replaced by a newer one ends quietly.
      if (shownRun !== current) return;
      announcer.flush();
      const { state, text, detail } = explainRunEnd(end, { interactive });
      setRunStatus(state, text, detail ?? '');
    });
    updateButtons();
    if (interactive && focusInput) ui.stdin.focus();
  } finally {
    starting = false;
    updateButtons();
  }
}

function stopRun() {
  if (!client.running || !client.canStop) return;
  stopAsked = true;
  updateButtons();
  setRunStatus('running', '중지하는 중…');
  client.stop().catch(() => null);
}

function sendInput() {
  if (!inputOpen()) return;
  const text = ui.stdin.value;
  if (inputRun.write(text + '\n') !== false) {
    output.appendInput(text);
    ui.stdin.value = '';
  }
}

function endInput() {
  if (!inputOpen()) return;
  inputRun.end();
  inputEnded = true;
  ui.stdinHelp.textContent = '입력을 끝냈습니다: 프로그램은 이제 입력의 끝을 읽습니다.';
  updateButtons();
}

async function copyOutput() {
  const text = output.text();
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without the clipboard API (an insecure origin, a denied permission):
    // the old way, through a selected text field.
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.className = 'visually-hidden';
    document.body.append(field);
    field.select();
    document.execCommand('copy');
    field.remove();
    ui.copy.focus();
  }
  ui.copyStatus.textContent = `출력 ${output.lineCount.toLocaleString('ko-KR')}줄을 복사했습니다`;
}

function saveOutput() {
  const url = URL.createObjectURL(new Blob([output.text()], { type: 'text/plain;charset=utf-8' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = '파로-출력.txt';
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  ui.copyStatus.textContent = '출력을 파일로 저장했습니다';
}

const whenEnabled = (button, action) => button.addEventListener('click', () => {
  if (isEnabled(button)) action();
});

client.addEventListener('state', (e) => showConnection(e.detail));
client.addEventListener('runend', updateButtons);
ui.reconnect.addEventListener('click', () => client.connect());
whenEnabled(ui.compile, compileNow);
whenEnabled(ui.run, () => run({ focusInput: true }));
whenEnabled(ui.stop, stopRun);
ui.source.addEventListener('input', updateButtons);
ui.inputForm.addEventListener('submit', (e) => {
  e.preventDefault();
  sendInput();
});
whenEnabled(ui.stdinEnd, endInput);
ui.stdin.addEventListener('keydown', (e) => {
  // Ctrl+D ends the input, as in a terminal; the browser lets a page take it.
  if (e.key.toLowerCase() === 'd' && e.ctrlKey && !e.altKey && !e.shiftKey) {
    e.preventDefault();
    endInput();
  }
});
whenEnabled(ui.copy, copyOutput);
whenEnabled(ui.save, saveOutput);
ui.clear.addEventListener('click', () => {
  output.clear();
  announcer.clear();
  if (!client.running) setRunStatus('none', '');
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    if (isEnabled(ui.compile)) compileNow().then((ok) => ok && run());
  } else if (e.key === 'Escape' && client.running && client.canStop) {
    e.preventDefault();
    stopRun();
  }
});

// For the browser test, and for a curious developer's console.
window.playground = { client, output, editor };

showConnection({ state: 'connecting', retryInMs: null });
updateButtons();
client.start();
