// A stand-in for the browser's WebSocket that keeps the real one in a
// worker (paro-agent-socket-worker.js, beside this file) and delivers its
// messages in batches. Give it to the client where floods of output are
// expected:
//
//   new AgentClient({ WebSocket: BatchingWebSocket })
//
// It offers what the client uses: onopen, onmessage, onclose, send(), close().
const workerUrl = new URL('./paro-agent-socket-worker.js', import.meta.url);
const SLICE_MS = 8;

export class BatchingWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 3;

  constructor(url) {
    this.url = url;
    this.readyState = BatchingWebSocket.CONNECTING;
    this.onopen = this.onmessage = this.onclose = this.onerror = null;
    this.queue = [];
    this.next = 0;
    this.pumping = false;
    this.channel = new MessageChannel();
    this.channel.port1.onmessage = () => {
      this.pumping = false;
      this.pump();
    };
    this.worker = new Worker(workerUrl);
    this.worker.onmessage = (event) => this.fromWorker(event.data);
    this.worker.onerror = () => this.fromWorker({ kind: 'close', code: 1006 });
    this.worker.postMessage({ kind: 'open', url });
  }

  // Messages (and the close, last) wait in one queue and are handed on in
  // slices of a few milliseconds, so that even a huge batch leaves the page
  // room to draw between slices.
  fromWorker(event) {
    if (event.kind === 'messages') {
      for (const data of event.data) this.queue.push({ kind: 'message', data });
    } else {
      this.queue.push(event);
    }
    this.pump();
  }

  pump() {
    if (this.pumping) return;
    this.pumping = true;
    const sliceEnd = performance.now() + SLICE_MS;
    while (this.next < this.queue.length && performance.now() < sliceEnd) this.deliver(this.queue[this.next++]);
    if (this.next === this.queue.length) {
      this.queue = [];
      this.next = 0;
      this.pumping = false;
      return;
    }
    this.channel.port2.postMessage(null); // the rest in a task of its own
  }

  deliver({ kind, data, code }) {
    if (this.readyState === BatchingWebSocket.CLOSED) return;
    if (kind === 'open') {
      this.readyState = BatchingWebSocket.OPEN;
      this.onopen?.({ type: 'open' });
    } else if (kind === 'message') {
      this.onmessage?.({ type: 'message', data });
    } else if (kind === 'close') {
      this.readyState = BatchingWebSocket.CLOSED;
      this.worker.terminate();
      this.channel.port1.close();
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
