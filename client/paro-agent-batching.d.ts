// Types of paro-agent-batching.js.

/** A WebSocket kept in a worker, delivering messages in batches; give it to AgentClient as its WebSocket. */
export declare class BatchingWebSocket {
  constructor(url: string);
  readonly url: string;
  readonly readyState: number;
  onopen: ((event: { type: 'open' }) => void) | null;
  onmessage: ((event: { type: 'message'; data: string }) => void) | null;
  onclose: ((event: { type: 'close'; code: number }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(text: string): void;
  close(): void;
}
