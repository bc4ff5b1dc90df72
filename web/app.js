// The playground page: an editor, the agent's connection, compile and run.
// Everything it knows about the agent comes from paro-agent-client.js and
// docs/protocol.md. Every text from the agent or a program is shown as text.
import { BatchingWebSocket } from './paro-agent-batching.js';
import { AgentClient, DEFAULT_AGENT_URL } from './paro-agent-client.js';
import { explainConnection, explainRunEnd } from './explain.js';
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
  stop: $('stop'),
  build: $('build'),
  buildStatus: $('build-status'),
  buildPathLine: $('build-path-line'),
  buildPath: $('build-path'),
  buildErrors: $('build-errors'),
  runStatus: $('run-status'),
  exitStatus: $('exit-status'),
  exitDetail: $('exit-detail'),
  clear: $('clear'),
};
const output = new OutputView($('output'), $('output-dropped'));

// ?agent=ws://127.0.0.1:NNNN/ points the page at another address (tests
// reach an agent through a relay that way).
const agentUrl = new URLSearchParams(location.search).get('agent') || DEFAULT_AGENT_URL;
// The socket lives in a worker: a program's flood of lines then reaches
// the page in batches, and the page keeps drawing.
const client = new AgentClient({ url: agentUrl, WebSocket: BatchingWebSocket });

let compiling = false;
let starting = false; // between 실행 and the run's start (a stop may come first)
let shownRun = null; // the run whose output and end the page shows

function setBuild(state, status, { path = '', errors = null } = {}) {
  ui.build.dataset.state = state;
  ui.buildStatus.textContent = status;
  ui.buildPath.textContent = path;
  ui.buildPathLine.hidden = path === '';
  ui.buildErrors.hidden = errors === null;
  ui.buildErrors.textContent = errors ?? '';
}

function setRunStatus(state, text, detail = '') {
  ui.runStatus.dataset.state = state;
  ui.exitStatus.textContent = text;
  ui.exitDetail.textContent = detail;
  ui.exitDetail.hidden = detail === '';
}

function updateButtons() {
  const connected = client.connected;
  ui.compile.disabled = !connected || compiling || starting;
  // One run at a time: a new one replaces a running one only where the
  // agent can stop it; otherwise 실행 waits for the end.
  ui.run.disabled = !connected || compiling || starting || (client.running && !client.canStop);
  ui.stop.hidden = !client.canStop;
  ui.stop.disabled = !client.running;
}

function showConnection(detail) {
  const [badge, hint] = explainConnection(detail, { pageOrigin: location.origin, allowedLocalOrigins: LOCAL_ORIGINS });
  ui.connection.dataset.state = detail.state;
  ui.connection.textContent = badge;
  ui.connectionHint.textContent = hint;
  ui.connectionHint.hidden = hint === '';
  // A button where nothing happens by itself: waiting for a gesture, given
  // up, blocked, refused for good.
  ui.reconnect.hidden = !(detail.state === 'idle' || detail.state === 'closed' ||
    (['not-running', 'refused', 'blocked'].includes(detail.state) && typeof detail.retryInMs !== 'number'));
  updateButtons();
}

async function compile() {
  compiling = true;
  setBuild('compiling', '컴파일하는 중…');
  updateButtons();
  try {
    const result = await client.compile(ui.source.value);
    if (result.ok) setBuild('success', result.message || '컴파일 성공', { path: result.exePath });
    // A compiler that failed silently sends no errors at all.
    else setBuild('error', '컴파일 실패', { errors: result.errors || '(컴파일러가 아무것도 출력하지 않았습니다)' });
    return result.ok;
  } catch {
    setBuild('error', '연결이 끊겨 컴파일 결과를 받지 못했습니다');
    return false;
  } finally {
    compiling = false;
    updateButtons();
  }
}

async function run() {
  starting = true;
  updateButtons();
  try {
    if (client.running) {
      shownRun = null;
      setRunStatus('running', '이전 실행을 중지하는 중…');
      await client.stop();
    }
    if (!client.connected) return;
    output.clear();
    setRunStatus('running', '실행 중…');
    const current = client.run();
    shownRun = current;
    current.addEventListener('line', (e) => output.append(e.detail.stream, e.detail.text));
    current.done.then((end) => {
      // A run replaced by a newer one ends quietly.
      if (shownRun !== current) return;
      const { state, text, detail } = explainRunEnd(end);
      setRunStatus(state, text, detail ?? '');
      updateButtons();
    });
  } finally {
    starting = false;
    updateButtons();
  }
}

async function compileAndRun() {
  if (ui.compile.disabled) return;
  if (await compile()) await run();
}

client.addEventListener('state', (e) => showConnection(e.detail));
client.addEventListener('runend', updateButtons);
ui.reconnect.addEventListener('click', () => client.connect());
ui.compile.addEventListener('click', compile);
ui.run.addEventListener('click', run);
ui.stop.addEventListener('click', () => client.stop());
ui.clear.addEventListener('click', () => {
  output.clear();
  if (!client.running) setRunStatus('none', '');
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
    e.preventDefault();
    compileAndRun();
  }
});

// For the browser test, and for a curious developer's console.
window.playground = { client, output };

showConnection({ state: 'connecting' });
client.start();
