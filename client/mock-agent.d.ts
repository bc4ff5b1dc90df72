// Types of mock-agent.js, the stand-in agent for a page's tests (Node only; needs `ws`).

export declare const VERSION: string;
/** The capability words the mock can offer, in the agent's order. */
export declare const CAPABILITIES: readonly ['stop', 'exit_reason', 'start_exit', 'stdin', 'own_build', 'batch'];
export declare const ALLOWED_ORIGINS: readonly string[];
export declare const NO_BUILD_TEXT: '컴파일된 파일이 없습니다\n';
export declare function originAllowed(origin: string): boolean;

export interface MockAgentOptions {
  /** 9400 by default; 0 for any free port. */
  port?: number;
  host?: string;
  /** The run time limit (30000 by default); take a short one in tests. */
  timeLimitMs?: number;
  /** The most an interactive run may last, however often the page types (600000 by default). */
  inputCeilingMs?: number;
  /** false: behave as an agent from before hello. */
  hello?: boolean;
  /** What hello names as the version; the package's by default. */
  version?: string;
  /** The capabilities hello names and whose behaviour the mock has; all by default. */
  capabilities?: ReadonlyArray<'stop' | 'exit_reason' | 'start_exit' | 'stdin' | 'own_build' | 'batch'>;
  /** The status a crashed program reports (3221225477, Windows' access violation, by default). */
  crashStatus?: number;
  /** Speak as the agent on this system: its paths, and its start failure texts (with the Korean hint on Windows). Default 'linux'. */
  platform?: 'linux' | 'windows';
  /** The folder compile_success names (the system's temporary folder's paro-playground by default). */
  workDir?: string;
  /** false: every compile fails as when no compiler is beside the agent or on the search path. */
  compiler?: boolean;
  /** Given each log line with its time stamp. */
  log?: (line: string) => void;
}

export interface MockAgent {
  readonly port: number;
  /** ws://127.0.0.1:<port>/ */
  readonly url: string;
  /** The log lines so far, without time stamps. */
  readonly logLines: readonly string[];
  /** Ends like a killed agent: every connection drops at once, every program ends. */
  close(): Promise<void>;
}

export declare function startMockAgent(options?: MockAgentOptions): Promise<MockAgent>;
