// Connects a playground page to the 파로 agent on this machine. A plain ES
// module without dependencies; see docs/protocol.md for the protocol it
// speaks and README.md for how to use it.
//
// The client keeps one WebSocket to the agent and says honestly where it
// stands (`state`). Compiles and runs are promises that reject with an
// AgentError a page can branch on; a run is an object with its output as
// events and its end as a promise, and every run ends, whatever happens.

export const DEFAULT_AGENT_URL = 'ws://127.0.0.1:9400/';
export const NO_BUILD_TEXT = '컴파일된 파일이 없습니다\n';

const DEFAULTS = {
  firstRetryMs: 500,
  maxRetryMs: 10000,
  fastRetriesForMs: 2 * 60 * 1000,
  slowRetryMs: 30000,
  refusedRetries: 2,
  helloTimeoutMs: 5000,
  heartbeatMs: 15000,
  heartbeatTimeoutMs: 10000,
};

// The words this client asks for in its hello.
const HELLO_WORDS = 'batch';

export class AgentError extends Error {
  constructor(code, message = code, options = undefined) {
    super(message, options);
    this.name = 'AgentError';
    this.code = code;
  }
}

const event = (type, detail) => new CustomEvent(type, { detail });

// Whether version `have` is at least `need`, part by part as numbers.
export function versionAtLeast(have, need) {
  if (typeof have !== 'string') return false;
  const a = have.split('.').map((p) => Number.parseInt(p, 10) || 0);
  const b = String(need).split('.').map((p) => Number.parseInt(p, 10) || 0);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return true;
}

// Set in AgentRun's static block: how the client feeds and ends a run
// without giving pages a way to.
let deliverToRun;
let finishRun;
const MADE_BY_CLIENT = Symbol('AgentRun');

// One run of the program built last: `output` events as text arrives,
// `line` events for whole lines, and `done`, a promise of how it ended.
export class AgentRun extends EventTarget {
  #ended = false;
  #inputOpen;
  #sendInput;
  #resolveDone = null;
  #partial = { stdout: '', stderr: '' };
  #wantsLines = false;

  constructor(token, interactive, sendInput) {
    if (token !== MADE_BY_CLIENT) throw new TypeError('an AgentRun is made by AgentClient.run()');
    super();
    this.interactive = interactive;
    this.#inputOpen = interactive;
    this.#sendInput = sendInput;
    this.done = new Promise((resolve) => { this.#resolveDone = resolve; });
  }

  get ended() {
    return this.#ended;
  }

  write(text) {
    if (!this.interactive) throw new AgentError('NotSupported', 'this run was not started interactive');
    if (this.#ended || !this.#inputOpen) return false;
    this.#sendInput({ type: 'stdin', data: String(text) });
    return true;
  }

  end() {
    if (!this.interactive) throw new AgentError('NotSupported', 'this run was not started interactive');
    if (this.#ended || !this.#inputOpen) return false;
    this.#inputOpen = false;
    this.#sendInput({ type: 'stdin_end' });
    return true;
  }

  // An event for every line is the costliest part of a flood of output: a
  // page that takes the output as it comes (`output`) does not pay for it.
  addEventListener(type, listener, options) {
    if (type === 'line') this.#wantsLines = true;
    super.addEventListener(type, listener, options);
  }

  #deliver(stream, text) {
    this.dispatchEvent(event('output', { stream, text }));
    const pending = this.#partial[stream] + text;
    let start = 0;
    if (this.#wantsLines) {
      for (let lf = pending.indexOf('\n'); lf >= 0; lf = pending.indexOf('\n', start)) {
        this.dispatchEvent(event('line', { stream, text: pending.slice(start, lf + 1) }));
        start = lf + 1;
      }
    } else {
      start = pending.lastIndexOf('\n') + 1;
    }
    this.#partial[stream] = pending.slice(start);
  }

  #finish(end) {
    if (this.#ended) return false;
    // A prompt the program never ended with a line feed is still a line.
    for (const stream of ['stdout', 'stderr']) {
      if (this.#partial[stream] !== '') this.dispatchEvent(event('line', { stream, text: this.#partial[stream] + '\n' }));
      this.#partial[stream] = '';
    }
    this.#ended = true;
    this.#inputOpen = false;
    this.#resolveDone(end);
    return true;
  }

  static {
    deliverToRun = (run, stream, text) => run.#deliver(stream, text);
    finishRun = (run, end) => run.#finish(end);
  }
}

export class AgentClient extends EventTarget {
  #options;
  #WebSocket;
  #probe;
  #permission;
  #doc;
  #random;
  #now;

  #state = 'idle';
  #detail = { state: 'idle', needsGesture: false };
  #version = null;
  #capabilities = new Set();

  #socket = null;
  #socketOpen = false;
  #openedAt = 0;
  #helloPending = false;
  #helloTimer = null;
  #heartbeatTimer = null;
  #pingSentAt = null;
  #lastReceived = 0;

  #wanted = false;          // the page wants a connection
  #everConnected = false;   // a connection succeeded since the page loaded
  #retryTimer = null;
  #retryDue = false;        // a retry waits for the tab to be visible
  #failingSince = null;
  #refusals = 0;
  #delayMs;
  #listening = false;       // our visibility listener is on the document
  #permissionStatus = null; // watched while blocked
  #onPermissionChange;
  #onVisibility;

  #connectWaiters = new Set();
  #pendingCompiles = [];
  #needsCompile = false;    // a compile was given up: the agent's last build is unknown
  #activeRun = null;
  #runStartedAt = 0;
  #runSawOutput = false;
  #lastExePath = '';
  #heldStartError = null;

  // options: see AgentClientOptions in paro-agent-client.d.ts.
  constructor(options = {}) {
    super();
    this.url = options.url ?? DEFAULT_AGENT_URL;
    this.#options = { ...DEFAULTS, ...options };
    this.#WebSocket = options.WebSocket ?? globalThis.WebSocket;
    this.#probe = options.probe ?? (() => probeAgent(this.url));
    // A page served from this machine itself reaches the loopback address
    // without the browser asking (browsers still report 'prompt' for it).
    const local = options.pageIsLocal ?? isLoopbackHost(globalThis.location?.hostname);
    this.#permission = options.permission ?? (local ? async () => null : loopbackPermission);
    this.#doc = options.document === undefined ? (globalThis.document ?? null) : options.document;
    this.#random = options.random ?? Math.random;
    this.#now = options.now ?? (() => Date.now());
    this.#delayMs = this.#options.firstRetryMs;
    this.#onVisibility = () => {
      if (!this.#doc.hidden && this.#retryDue) this.#attempt();
    };
    this.#onPermissionChange = () => {
      if (this.#permissionStatus?.state === 'granted' && this.#wanted && !this.#socket) this.connect();
    };
  }

  get state() { return this.#state; }
  get stateDetail() { return this.#detail; }
  get version() { return this.#version; }
  get capabilities() { return this.#capabilities; }
  get connected() { return this.#state === 'connected'; }
  get canStop() { return this.connected && this.#capabilities.has('stop'); }
  get canInteract() { return this.connected && this.#capabilities.has('stdin'); }
  get running() { return this.#activeRun !== null; }

  // Connects unless the browser would have to ask the user first; then the
  // state stays 'idle' with needsGesture until connect() is called from a
  // click or key press.
  async start() {
    let permission = null;
    try { permission = await this.#permission(); } catch { /* unknown */ }
    if (permission === 'denied') {
      this.#wanted = true;
      this.#listen();
      this.#blocked();
      return;
    }
    if (permission === 'prompt' && !this.#everConnected) {
      this.#setState('idle', { needsGesture: true });
      return;
    }
    this.connect();
  }

  // Opens the connection now (from a user gesture when the browser may ask
  // for permission); also starts again after close() or a refusal, and is
  // the learner's "retry" while not running.
  connect() {
    this.#wanted = true;
    this.#listen();
    this.#failingSince = null;
    this.#refusals = 0;
    this.#delayMs = this.#options.firstRetryMs;
    if (this.#socket) return;
    this.#attempt();
  }

  // Closes for good; pending compiles reject, a run ends, and every
  // listener the client added is removed.
  close() {
    this.#wanted = false;
    this.#clearRetry();
    if (this.#listening) {
      this.#doc?.removeEventListener?.('visibilitychange', this.#onVisibility);
      this.#listening = false;
    }
    this.#unwatchPermission();
    const socket = this.#socket;
    if (socket) {
      this.#dropSocket(socket, 'Closed');
      try { socket.close(); } catch { /* already closing */ }
    }
    this.#setState('closed', {});
  }

  whenConnected({ signal, timeoutMs } = {}) {
    if (this.connected) return Promise.resolve();
    if (this.#endedForGood()) return Promise.reject(new AgentError('Closed', `the client is ${this.#state}`));
    if (signal?.aborted) return Promise.reject(new AgentError('Aborted', 'aborted', { cause: signal.reason }));
    return new Promise((resolve, reject) => {
      let timer = null;
      const onAbort = () => waiter.settle(new AgentError('Aborted', 'aborted', { cause: signal.reason }));
      const waiter = {
        settle: (error) => {
          this.#connectWaiters.delete(waiter);
          clearTimeout(timer);
          signal?.removeEventListener('abort', onAbort);
          if (error) reject(error); else resolve();
        },
      };
      this.#connectWaiters.add(waiter);
      signal?.addEventListener('abort', onAbort, { once: true });
      if (timeoutMs !== undefined) {
        timer = setTimeout(() => waiter.settle(new AgentError('Timeout', `not connected within ${timeoutMs} ms`)), timeoutMs);
      }
    });
  }

  // Compiles source; resolves with {ok, message, seconds, exePath} or
  // {ok: false, errors}.
  compile(source, { signal, timeoutMs } = {}) {
    if (!this.connected) return Promise.reject(new AgentError('NotConnected', 'not connected'));
    if (signal?.aborted) return Promise.reject(new AgentError('Aborted', 'aborted', { cause: signal.reason }));
    return new Promise((resolve, reject) => {
      let timer = null;
      const onAbort = () => pending.giveUp(new AgentError('Aborted', 'aborted', { cause: signal.reason }));
      // The agent answers compiles in order, so the entry stays queued
      // after it is given up: its late answer is then recognised and dropped.
      const pending = {
        live: true,
        settle: (result, error) => {
          if (!pending.live) return;
          pending.live = false;
          clearTimeout(timer);
          signal?.removeEventListener('abort', onAbort);
          if (error) reject(error); else resolve(result);
        },
        giveUp: (error) => {
          if (!pending.live) return;
          this.#needsCompile = true;
          pending.settle(null, error);
        },
      };
      this.#pendingCompiles.push(pending);
      signal?.addEventListener('abort', onAbort, { once: true });
      if (timeoutMs !== undefined) {
        timer = setTimeout(() => pending.giveUp(new AgentError('Timeout', `no compile result within ${timeoutMs} ms`)), timeoutMs);
      }
      this.#send({ type: 'compile', code: String(source) });
    });
  }

  // Runs the program built last on this connection. One run at a time: the
  // agent's runs carry no id, so lines of two runs could not be told apart.
  async run({ interactive = false, signal } = {}) {
    if (!this.connected) throw new AgentError('NotConnected', 'not connected');
    if (this.#activeRun) throw new AgentError('Busy', 'a run is still going: stop it or wait for its end');
    if (this.#needsCompile) throw new AgentError('NeedsCompile', 'a compile was given up: compile again before running');
    if (interactive && !this.#capabilities.has('stdin')) throw new AgentError('NotSupported', 'the agent does not offer interactive runs');
    if (signal?.aborted) throw new AgentError('Aborted', 'aborted', { cause: signal.reason });
    const socket = this.#socket;
    const run = new AgentRun(MADE_BY_CLIENT, interactive, (message) => {
      // Input goes only to the connection that started the run.
      if (this.#socket === socket && this.#activeRun === run) this.#send(message);
    });
    this.#activeRun = run;
    this.#runStartedAt = this.#now();
    this.#runSawOutput = false;
    this.#heldStartError = null;
    this.#send(interactive ? { type: 'run', data: 'stdin' } : { type: 'run' });
    if (signal) {
      const onAbort = () => {
        if (this.#activeRun !== run) return;
        if (this.canStop) this.#send({ type: 'stop' });
        else this.#endRun({ reason: 'abandoned', code: null });
      };
      signal.addEventListener('abort', onAbort, { once: true });
      run.done.then(() => signal.removeEventListener('abort', onAbort));
    }
    return run;
  }

  // Ends the running program; resolves with how the run ended, or null
  // when there is nothing to stop.
  async stop() {
    if (!this.#capabilities.has('stop')) throw new AgentError('NotSupported', 'the agent cannot stop programs');
    const run = this.#activeRun;
    if (!run) return null;
    this.#send({ type: 'stop' });
    return run.done;
  }

  // --- states: every change goes through here ---

  #setState(state, detail) {
    this.#state = state;
    this.#detail = { state, ...detail };
    if (state === 'connected') for (const w of [...this.#connectWaiters]) w.settle(null);
    else if (this.#endedForGood()) {
      for (const w of [...this.#connectWaiters]) w.settle(new AgentError('Closed', `the client is ${state}`));
    }
    this.dispatchEvent(event('state', this.#detail));
  }

  #endedForGood() {
    return this.#state === 'closed' || (this.#state === 'refused' && this.#detail.retryInMs === null);
  }

  #blocked() {
    this.#setState('blocked', { permission: 'denied' });
    this.#watchPermission();
  }

  // --- connection ---

  #listen() {
    if (this.#listening || !this.#doc?.addEventListener) return;
    this.#doc.addEventListener('visibilitychange', this.#onVisibility);
    this.#listening = true;
  }

  #attempt() {
    this.#clearRetry();
    if (!this.#wanted || this.#socket) return;
    // While retrying quietly, the page keeps showing why it failed.
    if (!['not-running', 'refused', 'outdated'].includes(this.#state)) this.#setState('connecting', { retryInMs: null });
    let socket;
    try {
      socket = new this.#WebSocket(this.url);
    } catch {
      this.#failed(false);
      return;
    }
    this.#socket = socket;
    this.#socketOpen = false;
    socket.onopen = () => {
      this.#socketOpen = true;
      this.#openedAt = this.#now();
      this.#helloPending = true;
      this.#version = null;
      this.#capabilities = new Set();
      this.#lastExePath = '';
      this.#needsCompile = false;
      this.#lastReceived = this.#now();
      // An agent from before hello ignores it. The agent answers in order,
      // so a pong that comes first says so without waiting for a timeout;
      // the timeout is only for an agent that answers nothing at all.
      this.#send({ type: 'hello', data: HELLO_WORDS });
      this.#send({ type: 'ping' });
      this.#helloTimer = setTimeout(() => this.#helloSettled(null), this.#options.helloTimeoutMs);
    };
    socket.onmessage = (e) => this.#received(socket, e.data);
    socket.onclose = () => {
      if (this.#socket !== socket) return;
      const wasOpen = this.#socketOpen;
      this.#dropSocket(socket, 'ConnectionLost');
      this.#failed(wasOpen);
    };
    socket.onerror = () => {};
  }

  // Forgets socket: its timers stop, compiles fail, a run ends.
  #dropSocket(socket, errorCode) {
    if (this.#socket !== socket) return;
    this.#socket = null;
    this.#socketOpen = false;
    socket.onopen = socket.onmessage = socket.onclose = socket.onerror = null;
    clearTimeout(this.#helloTimer);
    clearInterval(this.#heartbeatTimer);
    this.#helloPending = false;
    for (const pending of this.#pendingCompiles.splice(0)) {
      pending.settle(null, new AgentError(errorCode, errorCode === 'Closed' ? 'closed' : 'the connection was lost'));
    }
    this.#endRun({ reason: 'disconnected', code: null });
  }

  // Ends the active run at once, so that a message handled right after no
  // longer counts as its own.
  #endRun(end) {
    const run = this.#activeRun;
    this.#activeRun = null;
    this.#heldStartError = null;
    if (run && finishRun(run, end)) this.dispatchEvent(event('runend', { run, end }));
  }

  #helloSettled(data) {
    if (!this.#helloPending) return;
    this.#helloPending = false;
    clearTimeout(this.#helloTimer);
    if (data !== null) {
      const [version, ...capabilities] = String(data).split(' ').filter(Boolean);
      this.#version = version ?? null;
      this.#capabilities = new Set(capabilities);
    }
    this.#everConnected = true;
    this.#failingSince = null;
    this.#refusals = 0;
    this.#delayMs = this.#options.firstRetryMs;
    const required = this.#options.requireVersion;
    if (required !== undefined && !versionAtLeast(this.#version, required)) {
      // Too old for this page: the learner installs a newer agent, which
      // the slow retry then finds.
      const socket = this.#socket;
      this.#dropSocket(socket, 'ConnectionLost');
      try { socket.close(); } catch { /* gone anyway */ }
      const delay = this.#options.slowRetryMs;
      this.#setState('outdated', { version: this.#version, required, retryInMs: delay });
      this.#retryTimer = setTimeout(() => this.#retryWhenVisible(), delay);
      return;
    }
    this.#startHeartbeat();
    this.#setState('connected', { version: this.#version, capabilities: [...this.#capabilities] });
  }

  // A connection that failed or was lost: find out why, then retry (or not).
  async #failed(wasOpen) {
    if (!this.#wanted) return;
    if (wasOpen) {
      // The agent was there a moment ago: try again at once, unless the
      // connection keeps dropping as soon as it is made.
      const lasted = this.#now() - this.#openedAt;
      if (lasted > this.#options.maxRetryMs) {
        this.#setState('connecting', { retryInMs: null });
        this.#attempt();
      } else {
        const delay = this.#nextDelay();
        this.#setState('connecting', { retryInMs: delay });
        this.#retryTimer = setTimeout(() => this.#retryWhenVisible(), delay);
      }
      return;
    }
    this.#failingSince ??= this.#now();
    const reason = await this.#diagnose();
    if (!this.#wanted || this.#socket) return;
    if (reason === 'blocked') {
      this.#blocked();
      return;
    }
    if (reason === 'gesture') {
      // The prompt was dismissed or never shown: a click may show it again.
      this.#setState('idle', { needsGesture: true });
      return;
    }
    if (reason === 'refused') {
      // The agent listens but will not take this page: its origin is not
      // one of the playground's, or the agent did not recognise the caller.
      // A few tries cover a passing failure of the latter; no more.
      const delay = this.#refusals++ < this.#options.refusedRetries ? this.#nextDelay() : null;
      this.#setState('refused', { retryInMs: delay });
      if (delay !== null) this.#retryTimer = setTimeout(() => this.#retryWhenVisible(), delay);
      return;
    }
    // Not running never ends for good: the learner may start the agent any time.
    const slow = this.#now() - this.#failingSince >= this.#options.fastRetriesForMs;
    const delay = slow ? this.#options.slowRetryMs : this.#nextDelay();
    this.#setState('not-running', { retryInMs: delay, slow, paused: false });
    this.#retryTimer = setTimeout(() => this.#retryWhenVisible(), delay);
  }

  #nextDelay() {
    const base = this.#delayMs;
    this.#delayMs = Math.min(this.#delayMs * 2, this.#options.maxRetryMs);
    // Spread the retries of many tabs so that they do not arrive together.
    return Math.round(base * (0.75 + this.#random() * 0.5));
  }

  #retryWhenVisible() {
    this.#retryTimer = null;
    if (this.#doc?.hidden) {
      // Nobody looks at a hidden tab: the next try waits until somebody does.
      this.#retryDue = true;
      if (this.#state === 'not-running') this.#setState('not-running', { ...this.#detail, retryInMs: null, paused: true });
      return;
    }
    this.#attempt();
  }

  #clearRetry() {
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#retryDue = false;
  }

  // Tells "blocked by the browser" from "refused" from "not running".
  // Chromium's loopback permission reads 'prompt' even after it let a
  // connection through, so only 'denied' means blocked; 'prompt' before any
  // connection means the learner has yet to answer (or dismissed) the prompt.
  async #diagnose() {
    let permission = null;
    try { permission = await this.#permission(); } catch { /* unknown */ }
    if (permission === 'denied') return 'blocked';
    if (permission === 'prompt' && !this.#everConnected) return 'gesture';
    let listening = false;
    try { listening = await this.#probe(); } catch { /* nothing there */ }
    return listening ? 'refused' : 'not-running';
  }

  async #watchPermission() {
    if (this.#permissionStatus) return;
    const status = await loopbackPermissionStatus();
    if (!status || this.#permissionStatus || this.#state === 'closed') return;
    this.#permissionStatus = status;
    status.addEventListener('change', this.#onPermissionChange);
  }

  #unwatchPermission() {
    this.#permissionStatus?.removeEventListener('change', this.#onPermissionChange);
    this.#permissionStatus = null;
  }

  // --- heartbeat ---

  // A ping when nothing has arrived for a while, and a lost connection when
  // its pong does not come. A compile holds the agent's connection (the
  // pong waits behind it), so no pong is expected while one is going.
  #startHeartbeat() {
    const { heartbeatMs, heartbeatTimeoutMs } = this.#options;
    this.#pingSentAt = null;
    this.#heartbeatTimer = setInterval(() => {
      const socket = this.#socket;
      if (!socket) return;
      const now = this.#now();
      if (this.#pendingCompiles.length > 0) {
        if (this.#pingSentAt !== null) this.#pingSentAt = now;
        return;
      }
      if (this.#pingSentAt !== null) {
        if (now - this.#pingSentAt >= heartbeatTimeoutMs) {
          this.#dropSocket(socket, 'ConnectionLost');
          try { socket.close(); } catch { /* gone anyway */ }
          this.#failed(true);
        }
        return;
      }
      if (now - this.#lastReceived >= heartbeatMs) {
        this.#pingSentAt = now;
        this.#send({ type: 'ping' });
      }
    }, Math.max(10, Math.min(heartbeatMs, heartbeatTimeoutMs) / 2));
  }

  #send(message) {
    this.#socket?.send(JSON.stringify(message));
  }

  // --- messages ---

  #received(socket, data) {
    if (this.#socket !== socket) return;
    this.#lastReceived = this.#now();
    this.#pingSentAt = null;
    let message;
    try {
      message = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data));
    } catch {
      return;
    }
    if (!message || typeof message !== 'object' || typeof message.type !== 'string') return;
    if (message.type === 'hello') {
      this.#helloSettled(message.data ?? '');
      return;
    }
    // Our hello went first, so its answer would have come before this.
    this.#helloSettled(null);
    if (this.#socket !== socket) return; // too old for the page
    this.dispatchEvent(event('message', message));
    this.#handle(message);
  }

  #handle(m) {
    switch (m.type) {
      case 'compile_success':
      case 'compile_error': {
        const pending = this.#pendingCompiles.shift();
        if (!pending?.live) break; // the answer to a compile given up
        if (m.type === 'compile_error') {
          pending.settle({ ok: false, errors: m.errors ?? '' });
          break;
        }
        this.#needsCompile = false;
        this.#lastExePath = m.exe_path ?? '';
        // The build time is said only in this text, by every agent, so it
        // is read from there.
        const seconds = /\(([\d.]+)초\)/.exec(m.data ?? '');
        pending.settle({ ok: true, message: m.data ?? '', seconds: seconds ? Number(seconds[1]) : null, exePath: m.exe_path ?? '' });
        break;
      }
      case 'stdout':
      case 'stderr':
        this.#output(m.type, m.data ?? '');
        break;
      case 'run_exit':
        this.#runExit(m);
        break;
      default:
        break; // pong, compile_start and anything newer
    }
  }

  #output(stream, text) {
    const run = this.#activeRun;
    if (!run) {
      // Output of a run this client did not start (or one already given up).
      for (const line of text.split(/(?<=\n)/)) if (line !== '') this.dispatchEvent(event('strayline', { stream, text: line }));
      return;
    }
    if (this.#heldStartError !== null) {
      if (stream === 'stderr') {
        // A Windows agent follows a start failure with a Korean hint; the
        // run_exit still to come tells whether both were the program's.
        this.#heldStartError.push(text);
        return;
      }
      // It was the program's output after all.
      for (const held of this.#heldStartError) deliverToRun(run, 'stderr', held);
      this.#heldStartError = null;
    }
    if (stream === 'stderr' && !this.#runSawOutput && this.#looksLikeStartFailure(text)) {
      if (this.#capabilities.has('start_exit')) {
        this.#heldStartError = [text]; // its run_exit will tell
      } else {
        // Only an agent from before hello gets here: it sends nothing more
        // for a run that could not start, so the text is all there is to go by.
        this.#endRun({ reason: text === NO_BUILD_TEXT ? 'no_build' : 'start_failed', code: null, detail: text });
      }
      return;
    }
    this.#runSawOutput = true;
    deliverToRun(run, stream, text);
  }

  // The agent's texts for a run that could not start: the no-build text, or
  // the system's error for starting the program, which names its path.
  #looksLikeStartFailure(text) {
    return text === NO_BUILD_TEXT || (this.#lastExePath !== '' && text.includes(this.#lastExePath));
  }

  #runExit(m) {
    const run = this.#activeRun;
    if (!run) return;
    const code = m.code ?? 0; // the agent leaves a zero status out
    const held = this.#heldStartError;
    this.#heldStartError = null;
    if (m.data === 'start_failed') {
      const detail = held === null ? '' : held.join('');
      this.#endRun({ reason: held?.[0] === NO_BUILD_TEXT ? 'no_build' : 'start_failed', code, detail });
      return;
    }
    if (held !== null) for (const text of held) deliverToRun(run, 'stderr', text);
    const reason = m.data === 'time_limit' || m.data === 'stopped' ? m.data : 'exit';
    this.#endRun({ reason, code, elapsedMs: this.#now() - this.#runStartedAt });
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
