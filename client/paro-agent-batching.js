// A stand-in for the browser's WebSocket that keeps the real one in a
// worker (paro-agent-socket-worker.js, beside this file) and delivers its
// messages in batches. Give it to the client where floods of output are
// expected:
//
//   new AgentClient({ WebSocket: BatchingWebSocket })
//
// It offers what the client uses: onopen, onmessage, onclose, send(), close().
const workerUrl = new URL('./paro-agent-socket-worker.js', import.meta.url);

export class BatchingWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 3;

  constructor(url) {
    this.url = url;
    this.readyState = BatchingWebSocket.CONNECTING;
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    this.worker = new Worker(workerUrl);
    this.worker.onmessage = (event) => this.fromWorker(event.data);
    this.worker.onerror = () => this.fromWorker({ kind: 'close', code: 1006 });
    this.worker.postMessage({ kind: 'open', url });
  }

  fromWorker({ kind, data, code }) {
    if (this.readyState === BatchingWebSocket.CLOSED) return;
    if (kind === 'open') {
      this.readyState = BatchingWebSocket.OPEN;
      this.onopen?.({ type: 'open' });
    } else if (kind === 'messages') {
      for (const message of data) {
        if (this.readyState === BatchingWebSocket.CLOSED) return;
        this.onmessage?.({ type: 'message', data: message });
      }
    } else if (kind === 'close') {
      this.readyState = BatchingWebSocket.CLOSED;
      this.worker.terminate();
      this.onclose?.({ type: 'close', code });
    }
  }

  send(text) {
    this.worker.postMessage({ kind: 'send', data: text });
  }

  close() {
    this.worker.postMessage({ kind: 'close' });
  }
}
