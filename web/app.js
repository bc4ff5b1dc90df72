// Wires the page to the agent: the editor's Compile and Run buttons send
// requests, and each message from the agent updates the connection badge,
// the build panel, the output and the exit status. Every text from the agent
// or a program is shown with textContent, as text.
import { AgentConnection } from './agent-connection.js';
import { OutputView } from './output-view.js';

// The origins the agent takes pages from on this machine; opened from
// anywhere else (even http://127.0.0.1:3000), the page is refused.
const LOCAL_ORIGINS = ['http://localhost:3000', 'http://localhost:3001'];

const $ = (id) => document.getElementById(id);
const ui = {
  connection: $('connection'),
  originHint: $('origin-hint'),
  source: $('source'),
  compile: $('compile'),
  run: $('run'),
  build: $('build'),
  buildStatus: $('build-status'),
  buildPathLine: $('build-path-line'),
  buildPath: $('build-path'),
  buildErrors: $('build-errors'),
  exitStatus: $('exit-status'),
  clear: $('clear'),
};
const output = new OutputView($('output'), $('output-dropped'));

let compiling = false;

function setBuild(state, status, { path = '', errors = null } = {}) {
  ui.build.dataset.state = state;
  ui.buildStatus.textContent = status;
  ui.buildPath.textContent = path;
  ui.buildPathLine.hidden = path === '';
  ui.buildErrors.hidden = errors === null;
  ui.buildErrors.textContent = errors ?? '';
}

function setExitStatus(state, text) {
  ui.exitStatus.dataset.state = state;
  ui.exitStatus.textContent = text;
}

function updateButtons() {
  ui.compile.disabled = !agent.connected || compiling;
  ui.run.disabled = !agent.connected;
}

function showConnection(state, retryMs) {
  ui.connection.dataset.state = state;
  ui.connection.textContent = {
    connecting: '에이전트에 연결하는 중…',
    connected: '에이전트에 연결됨',
    disconnected: `연결 끊김 — ${(retryMs / 1000).toFixed(1)}초 뒤 다시 연결합니다`,
  }[state];
  const refusedHere = !LOCAL_ORIGINS.includes(location.origin);
  ui.originHint.hidden = state !== 'disconnected';
  ui.originHint.textContent = refusedHere
    ? `에이전트는 ${LOCAL_ORIGINS.join(' 또는 ')}에서 연 페이지만 받습니다. 이 페이지는 ${location.origin}에서 열렸습니다.`
    : '에이전트가 실행 중인지 확인하세요 (scripts/start.sh, Windows에서는 agent.exe).';
  if (state === 'disconnected' && compiling) {
    compiling = false;
    setBuild('error', '연결이 끊겨 컴파일 결과를 받지 못했습니다');
  }
  updateButtons();
}

// One handler per message type the agent sends; others are passed over.
const handlers = {
  pong() {},
  compile_start() {
    setBuild('compiling', '컴파일하는 중…');
  },
  compile_success(m) {
    compiling = false;
    setBuild('success', m.data ?? '컴파일 성공', { path: m.exe_path ?? '' });
    updateButtons();
  },
  compile_error(m) {
    compiling = false;
    // A compiler that failed silently sends no errors at all.
    setBuild('error', '컴파일 실패', { errors: m.errors || '(컴파일러가 아무것도 출력하지 않았습니다)' });
    updateButtons();
  },
  stdout(m) {
    output.append('stdout', m.data ?? '');
  },
  stderr(m) {
    output.append('stderr', m.data ?? '');
  },
  run_exit(m) {
    // The agent leaves "code" out when it is 0.
    const code = m.code ?? 0;
    setExitStatus(code === 0 ? 'zero' : 'nonzero', `종료 코드 ${code}`);
  },
};

const agent = new AgentConnection({
  onState: showConnection,
  onMessage: (m) => handlers[m.type]?.(m),
});

ui.compile.addEventListener('click', () => {
  if (!agent.send({ type: 'compile', code: ui.source.value })) return;
  compiling = true;
  setBuild('compiling', '컴파일 요청을 보냈습니다…');
  updateButtons();
});

ui.run.addEventListener('click', () => {
  if (!agent.send({ type: 'run' })) return;
  output.clear();
  // A program that cannot start (or no build yet) gets only a stderr line
  // and no exit status, so this stays until run_exit says otherwise.
  setExitStatus('running', '실행 요청을 보냈습니다…');
});

ui.clear.addEventListener('click', () => {
  output.clear();
  setExitStatus('none', '');
});

agent.connect();
