// The page's one WebSocket to the agent, opened again whenever it closes.
// The agent listens on the IPv4 loopback address only; naming it directly
// spares the browser a try on ::1 first.
export const AGENT_URL = 'ws://127.0.0.1:9400/';

const FIRST_RETRY_MS = 500;
const LAST_RETRY_MS = 5000;

export class AgentConnection {
  // onState(state, retryMs): 'connecting', 'connected' or 'disconnected'
  // (then retryMs says when the next try is). onMessage(message): each
  // message from the agent, parsed.
  constructor({ url = AGENT_URL, onState, onMessage }) {
    this.url = url;
    this.onState = onState;
    this.onMessage = onMessage;
    this.socket = null;
    this.retryMs = FIRST_RETRY_MS;
  }

  connect() {
    this.onState('connecting');
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.onopen = () => {
      this.retryMs = FIRST_RETRY_MS;
      this.onState('connected');
    };
    socket.onmessage = (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return; // not ours to show; the agent only sends JSON objects
      }
      if (message && typeof message === 'object') this.onMessage(message);
    };
    // A refused page (its origin not allowed) and an agent that is not
    // running look the same from here: the socket just closes.
    socket.onclose = () => {
      if (this.socket !== socket) return;
      const wait = this.retryMs;
      this.retryMs = Math.min(this.retryMs * 2, LAST_RETRY_MS);
      this.onState('disconnected', wait);
      setTimeout(() => this.connect(), wait);
    };
  }

  get connected() {
    return this.socket !== null && this.socket.readyState === WebSocket.OPEN;
  }

  // Sends a request; false when there is no open connection to send it on.
  send(request) {
    if (!this.connected) return false;
    this.socket.send(JSON.stringify(request));
    return true;
  }
}
