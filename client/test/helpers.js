// Shared pieces of the client's tests: a client aimed at a mock agent, and
// waiting for its events.
import net from 'node:net';
import WebSocket from 'ws';

import { AgentClient } from '../paro-agent-client.js';

// Node's sockets send no Origin by themselves; a browser page's would.
export function socketFrom(origin) {
  return class extends WebSocket {
    constructor(url) {
      super(url, { origin, perMessageDeflate: false });
    }
  };
}

export function makeClient(url, options = {}) {
  const { origin = 'http://localhost:3000', ...rest } = options;
  return new AgentClient({ url, WebSocket: socketFrom(origin), permission: async () => null, document: null, ...rest });
}

// Resolves with the first state event whose detail satisfies wanted.
export function stateWhere(client, wanted) {
  return new Promise((resolve) => {
    const listener = (event) => {
      if (!wanted(event.detail)) return;
      client.removeEventListener('state', listener);
      resolve(event.detail);
    };
    client.addEventListener('state', listener);
  });
}

// Resolves with the next event of type on target.
export const nextEvent = (target, type) => new Promise((resolve) => target.addEventListener(type, resolve, { once: true }));

export const state = (client, name) =>
  client.state === name ? Promise.resolve(client.stateDetail) : stateWhere(client, (d) => d.state === name);

// The lines a run delivers, as "stream: text" without line feeds.
export function linesOf(run) {
  const lines = [];
  run.addEventListener('line', (e) => lines.push(`${e.detail.stream}: ${e.detail.text.replace(/\n$/, '')}`));
  return lines;
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}
