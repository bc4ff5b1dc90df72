// Holds the agent's WebSocket in a worker and hands its messages to the page
// in batches, a few dozen times a second. A program that prints thousands
// of lines a second then costs the page one task per batch instead of one
// per line, and the page keeps drawing frames while the lines pour in.
// Used by paro-agent-batching.js; not meant to be loaded by itself.
const FLUSH_MS = 16;
let socket = null;
let batch = [];
let timer = null;

function flush() {
  timer = null;
  if (batch.length === 0) return;
  postMessage({ kind: 'messages', data: batch });
  batch = [];
}

onmessage = (event) => {
  const { kind, url, data } = event.data;
  if (kind === 'open') {
    socket = new WebSocket(url);
    socket.onopen = () => postMessage({ kind: 'open' });
    socket.onmessage = (e) => {
      batch.push(e.data);
      timer ??= setTimeout(flush, FLUSH_MS);
    };
    socket.onclose = (e) => {
      // Whatever arrived before the close goes first.
      clearTimeout(timer);
      flush();
      postMessage({ kind: 'close', code: e.code });
      close();
    };
  } else if (kind === 'send' && socket?.readyState === WebSocket.OPEN) {
    socket.send(data);
  } else if (kind === 'close') {
    socket?.close();
  }
};
