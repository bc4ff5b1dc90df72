// Types of paro-agent-client.js. See docs/protocol.md for the protocol.

export declare const DEFAULT_AGENT_URL: 'ws://127.0.0.1:9400/';
/** The agent's text for a run before any successful compile on the connection. */
export declare const NO_BUILD_TEXT: '컴파일된 파일이 없습니다\n';

/**
 * - `idle`: not connecting; with `needsGesture`, waiting for `connect()` from a click.
 * - `connecting`: a connection is being opened.
 * - `connected`: ready for `compile()` and `run()`.
 * - `not-running`: nothing listens at the agent's address.
 * - `blocked`: the browser does not let the page reach the loopback address.
 * - `refused`: the agent listens but refused this page (origin, or caller not recognised).
 * - `closed`: `close()` was called.
 */
export type AgentState = 'idle' | 'connecting' | 'connected' | 'not-running' | 'blocked' | 'refused' | 'closed';

export interface StateDetail {
  state: AgentState;
  /** When the next automatic try comes; null or absent: none is planned. */
  retryInMs?: number | null;
  /** With `idle`: the browser will ask the user, so connect from a user gesture. */
  needsGesture?: boolean;
  /** With `connected`: the agent's version, null for an agent without hello. */
  version?: string | null;
  /** With `connected`: the extras the agent offers (`stop`, `exit_reason`, `start_exit`). */
  capabilities?: string[];
  permission?: PermissionState;
  /** The next try waits until the tab is visible again. */
  paused?: boolean;
}

export type CompileResult =
  | { ok: true; message: string; seconds: number | null; exePath: string }
  | { ok: false; errors: string };

export type RunEndReason =
  | 'exit'          // the program ended by itself (code is its status)
  | 'time_limit'    // the agent ended it after 30 seconds (code 1); known only with hello
  | 'stopped'       // stop() ended it (code 1)
  | 'start_failed'  // it could not be started (detail: the system's error text)
  | 'no_build'      // nothing compiled on this connection yet (detail: the agent's text)
  | 'disconnected'; // the connection was lost or closed before its end (code null)

export interface RunEnd {
  reason: RunEndReason;
  /** The exit status; 3221225477 and the like are Windows crash statuses. Null when unknown. */
  code: number | null;
  /** The agent's text for a run that could not start, line feed included. */
  detail?: string;
  elapsedMs?: number;
}

export interface OutputLine {
  stream: 'stdout' | 'stderr';
  /** One line as the program wrote it, with a line feed appended. */
  text: string;
}

export declare class AgentRun extends EventTarget {
  readonly ended: boolean;
  readonly startedAt: number;
  /** Resolves once, however the run ends; never rejects. */
  readonly done: Promise<RunEnd>;
  addEventListener(type: 'line', listener: (event: Event & { detail: OutputLine }) => void, options?: AddEventListenerOptions | boolean): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: AddEventListenerOptions | boolean): void;
}

/** What the client needs of a socket: the browser's WebSocket has it. */
export interface AgentSocket {
  // Set by the client; typed loosely so that any socket's handler types fit.
  onopen: any;
  onmessage: any;
  onclose: any;
  onerror: any;
  send(text: string): void;
  close(): void;
}

export interface AgentClientOptions {
  /** Default ws://127.0.0.1:9400/. */
  url?: string;
  /** A WebSocket constructor (the browser's by default), or BatchingWebSocket from paro-agent-batching.js. */
  WebSocket?: new (url: string) => AgentSocket;
  /** Resolves true when something listens at the agent's address. */
  probe?: () => Promise<boolean>;
  /** The loopback-network permission's state, null where the browser has none. */
  permission?: () => Promise<PermissionState | null>;
  /** The page is served from this machine (default: its host is localhost or 127.x.x.x), so no permission is needed. */
  pageIsLocal?: boolean;
  /** For the tab's visibility; globalThis.document by default. */
  document?: { hidden: boolean; addEventListener(type: 'visibilitychange', listener: () => void): void } | null;
  random?: () => number;
  now?: () => number;
  firstRetryMs?: number;
  maxRetryMs?: number;
  /** Stops retrying after failing for this long (default five minutes). */
  giveUpAfterMs?: number;
  /** Retries after a refusal (default 2). */
  refusedRetries?: number;
  /** Without hello or pong for this long (default 5 s), the agent counts as one without hello. */
  helloTimeoutMs?: number;
  /** A ping after this long without a message (default 15 s). */
  heartbeatMs?: number;
  /** The connection counts as lost when its pong is this late (default 10 s); not counted during a compile. */
  heartbeatTimeoutMs?: number;
}

export declare class AgentClient extends EventTarget {
  constructor(options?: AgentClientOptions);
  readonly url: string;
  readonly state: AgentState;
  readonly stateDetail: Partial<StateDetail>;
  /** The agent's version from hello; null before or with an agent without hello. */
  readonly version: string | null;
  readonly capabilities: ReadonlySet<string>;
  readonly connected: boolean;
  /** Connected, and the agent can end a running program. */
  readonly canStop: boolean;
  /** A run started by this client has not ended yet. */
  readonly running: boolean;
  /** Connects now, or waits in `idle` with needsGesture when the browser would ask the user. */
  start(): Promise<void>;
  /** Connects now; call it from a user gesture when `needsGesture`. */
  connect(): void;
  /** Closes for good (until connect()); pending compiles reject, a running run ends as disconnected. */
  close(): void;
  /** Rejects only when not connected or the connection is lost before the result. */
  compile(source: string): Promise<CompileResult>;
  /** Throws when not connected or when a run is still going. */
  run(): AgentRun;
  /** Ends the running program when the agent can (canStop); null otherwise. */
  stop(): Promise<RunEnd | null>;
  addEventListener(type: 'state', listener: (event: Event & { detail: StateDetail }) => void, options?: AddEventListenerOptions | boolean): void;
  addEventListener(type: 'runend', listener: (event: Event & { detail: { run: AgentRun } }) => void, options?: AddEventListenerOptions | boolean): void;
  /** Output that belongs to no run of this client (one given up as disconnected, say). */
  addEventListener(type: 'strayline', listener: (event: Event & { detail: OutputLine }) => void, options?: AddEventListenerOptions | boolean): void;
  /** Every message from the agent, parsed, hello excepted. */
  addEventListener(type: 'message', listener: (event: Event & { detail: { type: string; [key: string]: unknown } }) => void, options?: AddEventListenerOptions | boolean): void;
  addEventListener(type: string, listener: EventListenerOrEventListenerObject | null, options?: AddEventListenerOptions | boolean): void;
}

export declare function loopbackPermission(): Promise<PermissionState | null>;
export declare function isLoopbackHost(hostname: string | undefined): boolean;
export declare function probeAgent(url?: string): Promise<boolean>;
