// Connects a playground page to the 파로 agent on this machine. A plain ES
// module without dependencies; see docs/protocol.md for the protocol it
// speaks and README.md for how to use it.
//
// The client keeps one WebSocket to the agent and says honestly where it
// stands (`state`): connecting, connected, not running, blocked by the
// browser, refused, closed, or idle while it waits for the page to ask for
// a connection. Compiles are promises; a run is an object with its lines as
// events and its end as a promise, and every run ends, whatever happens.

export const DEFAULT_AGENT_URL = 'ws://127.0.0.1:9400/';
export const NO_BUILD_TEXT = '컴파일된 파일이 없습니다\n';

const DEFAULTS = {
  firstRetryMs: 500,
  maxRetryMs: 10000,
  giveUpAfterMs: 5 * 60 * 1000,
  refusedRetries: 2,
  helloTimeoutMs: 5000,
  heartbeatMs: 15000,
  heartbeatTimeoutMs: 10000,
};

class ClientEvent extends Event {
  constructor(type, detail) {
    super(type);
    this.detail = detail;
  }
}

// One run of the program built last: `line` events ({stream, text}) as its
// output arrives, and `done`, a promise of how it ended.
export class AgentRun extends EventTarget {
  constructor() {
    super();
    this.ended = false;
    this.done = new Promise((resolve) => { this.resolveDone = resolve; });
  }

  // Internal: delivers one line of output.
  deliver(stream, text) {
    this.dispatchEvent(new ClientEvent('line', { stream, text }));
  }

  // Internal: ends the run once.
  finish(end) {
    if (this.ended) return;
    this.ended = true;
    this.resolveDone(end);
  }
}

export class AgentClient extends EventTarget {
  // options: url, WebSocket (a constructor), probe (async () => boolean:
  // does something listen at the agent's address), permission (async () =>
  // 'granted' | 'denied' | 'prompt' | null), document (for visibility),
  // random, now, and the timings in DEFAULTS.
  constructor(options = {}) {
    super();
    this.url = options.url ?? DEFAULT_AGENT_URL;
    this.options = { ...DEFAULTS, ...options };
    this.WebSocketImpl = options.WebSocket ?? globalThis.WebSocket;
    this.probe = options.probe ?? (() => probeAgent(this.url));
    // A page served from this machine itself reaches the loopback address
    // without the browser asking (browsers still report 'prompt' for it).
    const local = options.pageIsLocal ?? isLoopbackHost(globalThis.location?.hostname);
    this.permission = options.permission ?? (local ? async () => null : () => loopbackPermission());
    this.doc = options.document ?? globalThis.document ?? null;
    this.random = options.random ?? Math.random;
    this.now = options.now ?? (() => Date.now());

    this.state = 'idle';
    this.stateDetail = {};
    this.version = null;
    this.capabilities = new Set();
    this.socket = null;
    this.wanted = false;         // the page wants a connection
    this.retryTimer = null;
    this.retryDue = false;       // a retry waits for the tab to be visible
    this.failingSince = null;
    this.refusals = 0;
    this.delayMs = this.options.firstRetryMs;
    this.pendingCompiles = [];
    this.activeRun = null;
    this.lastExePath = '';
    this.heldStartError = null;
    this.onVisibility = () => {
      if (!this.doc.hidden && this.retryDue) this.attempt();
    };
    this.doc?.addEventListener?.('visibilitychange', this.onVisibility);
  }

  // Connects unless the browser would have to ask the user first; then the
  // state stays 'idle' with {needsGesture: true} until connect() is called
  // from a click or key press.
  async start() {
    const permission = await this.permission();
    if (permission === 'prompt') {
      this.setState('idle', { needsGesture: true });
      return;
    }
    if (permission === 'denied') {
      this.wanted = true;
      this.setState('blocked', { permission });
      this.watchPermission();
      return;
    }
    this.connect();
  }

  // Opens the connection now (call it from a user gesture when the browser
  // may ask for permission). Also starts again after close() or giving up.
  connect() {
    this.wanted = true;
    this.failingSince = null;
    this.refusals = 0;
    this.delayMs = this.options.firstRetryMs;
    if (this.socket) return;
    this.attempt();
  }

  // Closes the connection for good; pending compiles fail, a run ends.
  close() {
    this.wanted = false;
    this.clearRetry();
    const socket = this.socket;
    if (socket) {
      this.dropSocket(socket, 'closed');
      try { socket.close(); } catch { /* already closing */ }
    }
    this.setState('closed', {});
  }

  get connected() {
    return this.state === 'connected';
  }

  get canStop() {
    return this.connected && this.capabilities.has('stop');
  }

  get running() {
    return this.activeRun !== null;
  }

  // Compiles source; resolves with {ok, message, seconds, exePath} or
  // {ok: false, errors}. Rejects when there is no connection or it is lost
  // before the result arrives.
  compile(source) {
    if (!this.connected) return Promise.reject(new Error('not connected'));
    return new Promise((resolve, reject) => {
      this.pendingCompiles.push({ resolve, reject });
      this.sendJson({ type: 'compile', code: String(source) });
    });
  }

  // Runs the program built last on this connection. One run at a time: the
  // agent's runs carry no id, so lines of two runs could not be told apart.
  run() {
    if (!this.connected) throw new Error('not connected');
    if (this.activeRun) throw new Error('a run is still going: stop it or wait for its end');
    const run = new AgentRun();
    run.startedAt = this.now();
    this.activeRun = run;
    this.heldStartError = null;
    this.sendJson({ type: 'run' });
    run.done.then(() => this.dispatchEvent(new ClientEvent('runend', { run })));
    return run;
  }

  // Ends the running program, when the agent can; resolves with how the run
  // ended, or null when there is nothing to stop or the agent cannot.
  async stop() {
    if (!this.activeRun || !this.canStop) return null;
    const run = this.activeRun;
    this.sendJson({ type: 'stop' });
    return run.done;
  }

  // --- connection ---

  setState(state, detail = {}) {
    this.state = state;
    this.stateDetail = detail;
    this.dispatchEvent(new ClientEvent('state', { state, ...detail }));
  }

  attempt() {
    this.clearRetry();
    if (!this.wanted || this.socket) return;
    // While retrying quietly, the page keeps showing why it failed.
    if (!['not-running', 'refused'].includes(this.state)) this.setState('connecting');
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch (err) {
      this.failed(false, err);
      return;
    }
    this.socket = socket;
    socket.opened = false;
    socket.onopen = () => {
      socket.opened = true;
      this.openedAt = this.now();
      this.helloPending = true;
      this.version = null;
      this.capabilities = new Set();
      this.lastExePath = '';
      this.lastReceived = this.now();
      // An agent from before hello ignores it. The agent answers in order,
      // so a pong that comes first says so without waiting for a timeout;
      // the timeout is only for an agent that answers nothing at all.
      this.sendJson({ type: 'hello' });
      this.sendJson({ type: 'ping' });
      this.helloTimer = setTimeout(() => this.helloSettled(null), this.options.helloTimeoutMs);
    };
    socket.onmessage = (event) => this.received(socket, event.data);
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.dropSocket(socket, 'connection lost');
      this.failed(socket.opened);
    };
    socket.onerror = () => {};
  }

  // Forgets socket: its timers stop, compiles fail, a run ends.
  dropSocket(socket, why) {
    if (this.socket !== socket) return;
    this.socket = null;
    socket.onopen = socket.onmessage = socket.onclose = null;
    clearTimeout(this.helloTimer);
    clearInterval(this.heartbeatTimer);
    this.helloPending = false;
    for (const pending of this.pendingCompiles.splice(0)) pending.reject(new Error(why));
    this.endRun({ reason: 'disconnected', code: null });
  }

  // Ends the active run at once, so that a message handled right after
  // (batches come in one go) no longer counts as its own.
  endRun(end) {
    const run = this.activeRun;
    this.activeRun = null;
    run?.finish(end);
  }

  helloSettled(data) {
    if (!this.helloPending) return;
    this.helloPending = false;
    clearTimeout(this.helloTimer);
    if (data !== null) {
      const [version, ...capabilities] = String(data).split(' ').filter(Boolean);
      this.version = version ?? null;
      this.capabilities = new Set(capabilities);
    }
    this.failingSince = null;
    this.refusals = 0;
    this.delayMs = this.options.firstRetryMs;
    this.startHeartbeat();
    this.setState('connected', { version: this.version, capabilities: [...this.capabilities] });
  }

  // A connection that failed or was lost: find out why, then retry (or not).
  async failed(wasOpen) {
    if (!this.wanted) return;
    if (wasOpen) {
      // The agent was there a moment ago: try again at once, unless the
      // connection keeps dropping as soon as it is made.
      const lasted = this.now() - (this.openedAt ?? 0);
      if (lasted > this.options.maxRetryMs) this.attempt();
      else {
        const delay = this.nextDelay();
        this.setState('connecting', { retryInMs: delay });
        this.retryTimer = setTimeout(() => this.retryWhenVisible(), delay);
      }
      return;
    }
    this.failingSince ??= this.now();
    const reason = await this.diagnose();
    if (!this.wanted || this.socket) return;
    if (reason === 'blocked') {
      this.setState('blocked', { retryInMs: null });
      this.watchPermission();
      return;
    }
    let delay = null;
    if (reason === 'refused') {
      // The agent listens but will not take this page: its origin is not
      // one of the playground's, or the agent did not recognise the caller.
      // A few tries cover a passing failure of the latter; no more.
      if (this.refusals++ < this.options.refusedRetries) delay = this.nextDelay();
    } else if (this.now() - this.failingSince < this.options.giveUpAfterMs) {
      delay = this.nextDelay();
    }
    this.setState(reason, { retryInMs: delay });
    if (delay !== null) this.retryTimer = setTimeout(() => this.retryWhenVisible(), delay);
  }

  nextDelay() {
    const base = this.delayMs;
    this.delayMs = Math.min(this.delayMs * 2, this.options.maxRetryMs);
    // Spread the retries of many tabs so that they do not arrive together.
    return Math.round(base * (0.75 + this.random() * 0.5));
  }

  retryWhenVisible() {
    this.retryTimer = null;
    if (this.doc?.hidden) {
      // Nobody looks at a hidden tab: the next try waits until somebody does.
      this.retryDue = true;
      this.setState(this.state, { ...this.stateDetail, retryInMs: null, paused: true });
      return;
    }
    this.attempt();
  }

  clearRetry() {
    clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.retryDue = false;
  }

  // Tells "blocked by the browser" from "refused" from "not running":
  // the permission first, then whether anything listens at the address.
  async diagnose() {
    let permission = null;
    try { permission = await this.permission(); } catch { /* unknown */ }
    if (permission === 'denied') return 'blocked';
    let listening = false;
    try { listening = await this.probe(); } catch { /* nothing there */ }
    if (permission === 'prompt') return 'blocked'; // asked and dismissed
    return listening ? 'refused' : 'not-running';
  }

  async watchPermission() {
    const status = await loopbackPermissionStatus();
    if (!status || this.watchingPermission) return;
    this.watchingPermission = true;
    status.addEventListener('change', () => {
      if (status.state === 'granted' && this.wanted && !this.socket) this.connect();
    });
  }

  // --- heartbeat ---

  // A ping when nothing has arrived for a while, and a lost connection when
  // its pong does not come. A compile holds the agent's connection (the
  // pong waits behind it), so no pong is expected while one is going.
  startHeartbeat() {
    const { heartbeatMs, heartbeatTimeoutMs } = this.options;
    this.pingSentAt = null;
    this.heartbeatTimer = setInterval(() => {
      const socket = this.socket;
      if (!socket) return;
      const now = this.now();
      if (this.pendingCompiles.length > 0) {
        if (this.pingSentAt !== null) this.pingSentAt = now;
        return;
      }
      if (this.pingSentAt !== null) {
        if (now - this.pingSentAt >= heartbeatTimeoutMs) {
          this.dropSocket(socket, 'no answer from the agent');
          try { socket.close(); } catch { /* gone anyway */ }
          this.failed(true);
        }
        return;
      }
      if (now - this.lastReceived >= heartbeatMs) {
        this.pingSentAt = now;
        this.sendJson({ type: 'ping' });
      }
    }, Math.max(10, Math.min(heartbeatMs, heartbeatTimeoutMs) / 2));
  }

  sendJson(message) {
    this.socket?.send(JSON.stringify(message));
  }

  // --- messages ---

  received(socket, data) {
    if (this.socket !== socket) return;
    this.lastReceived = this.now();
    this.pingSentAt = null;
    let message;
    try {
      message = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data));
    } catch {
      return;
    }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
    if (message.type === 'hello') {
      this.helloSettled(message.data ?? '');
      return;
    }
    // Our hello went first, so its answer would have come before this.
    this.helloSettled(null);
    this.dispatchEvent(new ClientEvent('message', message));
    this.handle(message);
  }

  handle(m) {
    switch (m.type) {
      case 'compile_success': {
        this.lastExePath = m.exe_path ?? '';
        const seconds = /\(([\d.]+)초\)/.exec(m.data ?? '');
        this.pendingCompiles.shift()?.resolve({
          ok: true, message: m.data ?? '', seconds: seconds ? Number(seconds[1]) : null, exePath: m.exe_path ?? '',
        });
        break;
      }
      case 'compile_error':
        this.pendingCompiles.shift()?.resolve({ ok: false, errors: m.errors ?? '' });
        break;
      case 'stdout':
      case 'stderr':
        this.output(m.type, m.data ?? '');
        break;
      case 'run_exit':
        this.runExit(m);
        break;
      default:
        break; // pong, compile_start and anything newer
    }
  }

  output(stream, text) {
    const run = this.activeRun;
    if (!run) {
      // Lines of a run this client did not start (or one already given up).
      this.dispatchEvent(new ClientEvent('strayline', { stream, text }));
      return;
    }
    if (this.heldStartError !== null) {
      if (stream === 'stderr') {
        // A Windows agent follows a start failure with a Korean hint; the
        // run_exit still to come tells whether both were the program's.
        this.heldStartError.push(text);
        return;
      }
      // It was a line of the program after all.
      for (const line of this.heldStartError) run.deliver('stderr', line);
      this.heldStartError = null;
    }
    if (stream === 'stderr' && !run.sawOutput && this.looksLikeStartFailure(text)) {
      if (this.capabilities.has('start_exit')) {
        this.heldStartError = [text]; // its run_exit will tell
      } else {
        // An agent without start_exit sends nothing more for this run.
        this.endRun({ reason: text === NO_BUILD_TEXT ? 'no_build' : 'start_failed', code: null, detail: text });
      }
      return;
    }
    run.sawOutput = true;
    run.deliver(stream, text);
  }

  // The agent's texts for a run that could not start: the no-build text, or
  // the system's error for starting the program, which names its path.
  looksLikeStartFailure(text) {
    return text === NO_BUILD_TEXT || (this.lastExePath !== '' && text.includes(this.lastExePath));
  }

  runExit(m) {
    const run = this.activeRun;
    if (!run) return;
    const code = m.code ?? 0; // the agent leaves a zero status out
    const held = this.heldStartError;
    this.heldStartError = null;
    if (m.data === 'start_failed') {
      const detail = held === null ? '' : held.join('');
      this.endRun({ reason: detail === NO_BUILD_TEXT ? 'no_build' : 'start_failed', code, detail });
      return;
    }
    if (held !== null) for (const line of held) run.deliver('stderr', line);
    const reason = m.data === 'time_limit' || m.data === 'stopped' ? m.data : 'exit';
    this.endRun({ reason, code, elapsedMs: this.now() - run.startedAt });
  }
}

export function isLoopbackHost(hostname) {
  return hostname === 'localhost' || hostname === '[::1]' || /^127(\.\d{1,3}){3}$/.test(hostname ?? '') ||
    (hostname ?? '').endsWith('.localhost');
}

// Whether the browser lets this page reach the loopback address: 'granted',
// 'denied', 'prompt', or null where the browser has no such permission.
export async function loopbackPermission() {
  return (await loopbackPermissionStatus())?.state ?? null;
}

async function loopbackPermissionStatus() {
  try {
    return await globalThis.navigator?.permissions?.query({ name: 'loopback-network' }) ?? null;
  } catch {
    return null;
  }
}

// Whether anything listens at the agent's address: an opaque fetch resolves
// when a server answers (the agent answers a plain GET with 400) and
// rejects when the connection is refused.
export async function probeAgent(url = DEFAULT_AGENT_URL) {
  const httpUrl = url.replace(/^ws/, 'http');
  try {
    await fetch(httpUrl, { mode: 'no-cors', cache: 'no-store' });
    return true;
  } catch {
    return false;
  }
}
