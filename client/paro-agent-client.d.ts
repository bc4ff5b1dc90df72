// Types of paro-agent-client.js. See docs/protocol.md for the protocol.

export declare const DEFAULT_AGENT_URL: 'ws://127.0.0.1:9400/';
/** The agent's text for a run before any successful compile on the connection. */
export declare const NO_BUILD_TEXT: '컴파일된 파일이 없습니다\n';

/**
 * - `idle`: not connecting; with `needsGesture`, waiting for `connect()` from a click.
 * - `connecting`: a connection is being opened.
 * - `connected`: ready for `compile()` and `run()`.
 * - `not-running`: nothing listens at the agent's address; retried for ever (fast, then every 30 s).
 * - `blocked`: the browser's loopback permission reads `denied`; connects by itself once it is granted.
 * - `refused`: the agent listens but refused this page (origin, or caller not recognised); ends for good.
 * - `outdated`: the agent is older than `requireVersion`; retried slowly, so a newer agent is picked up.
 * - `closed`: `close()` was called.
 */
export type AgentState =
  | 'idle' | 'connecting' | 'connected' | 'not-running' | 'blocked' | 'refused' | 'outdated' | 'closed';

/** The capability words an agent's hello may name; unknown words still come through. */
export type KnownCapability = 'stop' | 'exit_reason' | 'start_exit' | 'stdin' | 'own_build' | 'batch';
export type Capability = KnownCapability | (string & {});

/** The `detail` of a `state` event and `client.stateDetail`, narrowed by `state`. */
export type StateDetail =
  | { state: 'idle'; /** The browser will ask the user: call connect() from a click. */ needsGesture: boolean }
  | { state: 'connecting'; /** When the next try comes, null when at once. */ retryInMs: number | null }
  | { state: 'connected'; /** Null for an agent without hello. */ version: string | null; capabilities: Capability[] }
  | {
    state: 'not-running';
    /** When the next automatic try comes; null while the tab is hidden (paused). */
    retryInMs: number | null;
    /** The fast retries are over: one try every `slowRetryMs`. */
    slow: boolean;
    /** The next try waits until the tab is visible again. */
    paused: boolean;
  }
  | { state: 'blocked'; permission: 'denied' }
  | { state: 'refused'; /** Null once the client has given up. */ retryInMs: number | null }
  | {
    state: 'outdated';
    /** The agent's version; null for an agent from before hello. */
    version: string | null;
    /** The page's `requireVersion`. */
    required: string;
    retryInMs: number | null;
  }
  | { state: 'closed' };

export type CompileResult =
  | { ok: true; message: string; /** From the message's "(0.42초)"; null if absent. */ seconds: number | null; exePath: string }
  | { ok: false; errors: string };

/** How a run ended, narrowed by `reason`. `done` resolves with one of these and never rejects. */
export type RunEnd =
  /** The program ended by itself; `code` is its status (0 when the agent left it out). */
  | { reason: 'exit'; code: number; elapsedMs: number }
  /** The agent ended it: after the time limit, or after stop() (code 1). Known only from an agent with hello. */
  | { reason: 'time_limit' | 'stopped'; code: number; elapsedMs: number }
  /** It could not start; `detail` is the agent's text (line feed included), hint lines after it. */
  | { reason: 'start_failed' | 'no_build'; code: number | null; detail: string }
  /** The connection was lost or closed before its end. */
  | { reason: 'disconnected'; code: null }
  /** Its signal aborted it on an agent that cannot stop programs: the client stopped listening, the program goes on. */
  | { reason: 'abandoned'; code: null };

export type RunEndReason = RunEnd['reason'];

export type OutputStream = 'stdout' | 'stderr';

export interface OutputLine {
  stream: OutputStream;
  /** One whole line as the program wrote it, with a line feed appended. */
  text: string;
}

export interface OutputText {
  stream: OutputStream;
  /**
   * Output as it arrived: one line, several lines (from an agent that batches),
   * or, in an interactive run, part of a line (a prompt) without its line feed.
   */
  text: string;
}

export interface AgentRunEventMap {
  /** One event per whole line, however the agent packed them. */
  line: CustomEvent<OutputLine>;
  /** One event per message of output, as it came: for pages that draw text as it comes. */
  output: CustomEvent<OutputText>;
}

/**
 * One run of the program built last. Made by `AgentClient.run()` only. An
 * EventTarget at run time; declared with only its own events, so that a
 * misspelled event name does not compile.
 */
export declare class AgentRun {
  private constructor();
  /** Started with `{ interactive: true }`: `write()` and `end()` reach the program. */
  readonly interactive: boolean;
  readonly ended: boolean;
  /** Resolves once, however the run ends; never rejects. */
  readonly done: Promise<RunEnd>;
  /**
   * Sends text to the program's standard input (add '\n' to end a line).
   * Throws AgentError `NotSupported` for a run that is not interactive; once
   * the run has ended or its input was ended, does nothing and returns false.
   */
  write(text: string): boolean;
  /** Closes the program's standard input: it reads end-of-file. Same rules as write(). */
  end(): boolean;
  addEventListener<K extends keyof AgentRunEventMap>(type: K, listener: (event: AgentRunEventMap[K]) => void, options?: AddEventListenerOptions | boolean): void;
  removeEventListener<K extends keyof AgentRunEventMap>(type: K, listener: (event: AgentRunEventMap[K]) => void, options?: EventListenerOptions | boolean): void;
}

/** What a page can branch on when a promise of the client rejects or a call throws. */
export type AgentErrorCode =
  /** Not connected now (see `whenConnected()`). */
  | 'NotConnected'
  /** The agent lacks the capability this needs (`stdin` for an interactive run, `stop` for stop()). */
  | 'NotSupported'
  /** A run is still going: stop it or wait for its end. */
  | 'Busy'
  /** The connection was lost before the answer came. */
  | 'ConnectionLost'
  /** The page's AbortSignal ended it. `cause` is the signal's reason. */
  | 'Aborted'
  /** Its `timeoutMs` passed. */
  | 'Timeout'
  /** `close()` was called, or the agent refused this page for good. */
  | 'Closed'
  /** A compile was aborted or timed out: the agent's last build is unknown, so compile again before a run. */
  | 'NeedsCompile';

export declare class AgentError extends Error {
  constructor(code: AgentErrorCode, message?: string, options?: { cause?: unknown });
  readonly name: 'AgentError';
  readonly code: AgentErrorCode;
}

/** Every message the agent sends, as the client parsed it (the `message` event). */
export type AgentMessage =
  | { type: 'pong' }
  | { type: 'compile_start' }
  | { type: 'compile_success'; data?: string; exe_path?: string }
  | { type: 'compile_error'; errors?: string }
  | { type: 'stdout' | 'stderr'; data?: string }
  | { type: 'run_exit'; data?: 'time_limit' | 'stopped' | 'start_failed' | (string & {}); code?: number };

export interface AgentClientEventMap {
  state: CustomEvent<StateDetail>;
  runend: CustomEvent<{ run: AgentRun; end: RunEnd }>;
  /** Output that belongs to no run of this client (one given up as disconnected or abandoned). */
  strayline: CustomEvent<OutputLine>;
  /** Every message from the agent, parsed, hello excepted. */
  message: CustomEvent<AgentMessage>;
}

/**
 * What the client needs of a socket: the browser's WebSocket and `ws`'s have it.
 * The client sets the handlers; it reads `data` of a message and nothing else.
 */
export interface AgentSocket {
  onopen: ((event: never) => unknown) | null;
  onmessage: ((event: never) => unknown) | null;
  onclose: ((event: never) => unknown) | null;
  onerror: ((event: never) => unknown) | null;
  send(text: string): void;
  close(): void;
}

export interface AgentClientOptions {
  /** Default ws://127.0.0.1:9400/. */
  url?: string;
  /** A WebSocket constructor: the browser's by default; in Node, one that sends an allowed Origin. */
  WebSocket?: new (url: string) => AgentSocket;
  /** The lowest agent version the page works with ("1.2.0"); an older agent (or one without hello) is `outdated`. */
  requireVersion?: string;
  /** Resolves true when something listens at the agent's address. */
  probe?: () => Promise<boolean>;
  /** The loopback-network permission's state, null where the browser has none. */
  permission?: () => Promise<PermissionState | null>;
  /** The page is served from this machine (default: its host is localhost or 127.x.x.x), so no permission is needed. */
  pageIsLocal?: boolean;
  /** For the tab's visibility; globalThis.document by default, null in Node. */
  document?: {
    hidden: boolean;
    addEventListener(type: 'visibilitychange', listener: () => void): void;
    removeEventListener(type: 'visibilitychange', listener: () => void): void;
  } | null;
  random?: () => number;
  now?: () => number;
  /** First pause between fast retries (default 500 ms), doubling up to maxRetryMs (default 10 s). */
  firstRetryMs?: number;
  maxRetryMs?: number;
  /** Fast retries last this long (default two minutes); then one try every slowRetryMs. */
  fastRetriesForMs?: number;
  /** Default 30 s. */
  slowRetryMs?: number;
  /** Retries after a refusal (default 2), then the client gives up. */
  refusedRetries?: number;
  /** Without hello or pong for this long (default 5 s), the agent counts as one without hello. */
  helloTimeoutMs?: number;
  /** A ping after this long without a message (default 15 s). */
  heartbeatMs?: number;
  /** The connection counts as lost when its pong is this late (default 10 s); not counted during a compile. */
  heartbeatTimeoutMs?: number;
}

export interface WaitOptions {
  signal?: AbortSignal;
  timeoutMs?: number;
}

export interface RunOptions {
  /** Give the program a standard input the page writes to (needs the `stdin` capability). */
  interactive?: boolean;
  /** Aborting stops the run where the agent can (`stop`), else abandons it. */
  signal?: AbortSignal;
}

/** An EventTarget at run time; declared with only its own events. */
export declare class AgentClient {
  constructor(options?: AgentClientOptions);
  readonly url: string;
  readonly state: AgentState;
  readonly stateDetail: StateDetail;
  /** The agent's version from hello; null before or with an agent without hello. */
  readonly version: string | null;
  readonly capabilities: ReadonlySet<Capability>;
  readonly connected: boolean;
  /** Connected, and the agent can end a running program. */
  readonly canStop: boolean;
  /** Connected, and the agent offers interactive runs. */
  readonly canInteract: boolean;
  /** A run started by this client has not ended yet. */
  readonly running: boolean;
  /** Connects now, or waits in `idle` with needsGesture when the browser would ask the user. */
  start(): Promise<void>;
  /** Connects now (call it from a user gesture when `needsGesture`); also the learner's "retry" button. */
  connect(): void;
  /** Closes for good (until connect()); pending compiles reject `Closed`, a running run ends as disconnected; removes every listener the client added. */
  close(): void;
  /**
   * Resolves once connected (at once when already). Waits through `idle`
   * with needsGesture for the page's connect(). Rejects AgentError `Timeout`,
   * `Aborted`, or `Closed` (close(), or the agent refused the page for good).
   */
  whenConnected(options?: WaitOptions): Promise<void>;
  /**
   * Rejects AgentError `NotConnected`, `ConnectionLost`, `Closed`, `Aborted`
   * or `Timeout`. A compile cannot be cancelled on the agent: an aborted or
   * timed-out compile's late answer is discarded, and run() rejects
   * `NeedsCompile` until a later compile has succeeded.
   */
  compile(source: string, options?: WaitOptions): Promise<CompileResult>;
  /**
   * Starts the program built last. Rejects AgentError `NotConnected`, `Busy`
   * (one run at a time), `NeedsCompile`, or `NotSupported` (interactive
   * without the `stdin` capability). Add listeners right after the await:
   * no output is delivered before.
   */
  run(options?: RunOptions): Promise<AgentRun>;
  /**
   * Ends the running program; resolves with how it ended, or null when no
   * run is going. Rejects AgentError `NotSupported` when the agent cannot stop programs.
   */
  stop(): Promise<RunEnd | null>;
  addEventListener<K extends keyof AgentClientEventMap>(type: K, listener: (event: AgentClientEventMap[K]) => void, options?: AddEventListenerOptions | boolean): void;
  removeEventListener<K extends keyof AgentClientEventMap>(type: K, listener: (event: AgentClientEventMap[K]) => void, options?: EventListenerOptions | boolean): void;
}

/** Whether version `have` ("1.10.0") is at least `need` ("1.2.0"), numerically part by part. */
export declare function versionAtLeast(have: string | null, need: string): boolean;
export declare function loopbackPermission(): Promise<PermissionState | null>;
export declare function isLoopbackHost(hostname: string | undefined): boolean;
export declare function probeAgent(url?: string): Promise<boolean>;
