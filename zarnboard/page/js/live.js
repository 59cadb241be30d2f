// The one WebSocket that carries the board's updates. A dropped connection is
// made again by itself, after 1, 2, 4 ... up to 15 seconds, and says so.
const kMaxDelaySeconds = 15;
// Close codes the board uses when a session has ended or was refused.
const kSessionEnded = 4001;
const kRefused = 4003;

export class Live {
  constructor({ onMessage, onState, onSessionEnded }) {
    this.onMessage = onMessage;
    this.onState = onState;
    this.onSessionEnded = onSessionEnded;
    this.failures = 0;
    this.stopped = false;
  }

  start() {
    this.stopped = false;
    const scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    const socket = new WebSocket(`${scheme}://${location.host}/ws`);
    this.socket = socket;
    this.onState({ live: false, text: this.failures ? 'reconnecting…' : 'connecting…' });
    socket.addEventListener('open', () => {
      this.failures = 0;
      this.onState({ live: true, text: 'live' });
    });
    socket.addEventListener('message', (event) => {
      let message;
      try {
        message = JSON.parse(event.data);
      } catch {
        return;
      }
      this.onMessage(message);
    });
    socket.addEventListener('close', (event) => this.closed(event));
  }

  closed(event) {
    if (this.stopped) return;
    if (event.code === kSessionEnded || event.code === kRefused) {
      this.onSessionEnded(event.reason || 'the session ended');
      return;
    }
    this.failures += 1;
    const seconds = Math.min(2 ** (this.failures - 1), kMaxDelaySeconds);
    this.onState({ live: false, text: `connection lost; reconnecting in ${seconds} s` });
    this.timer = setTimeout(() => this.reconnect(), seconds * 1000);
  }

  // A refused upgrade looks like any dropped connection to a page: ask the
  // board whether the session is still there before trying again.
  async reconnect() {
    try {
      const response = await fetch('/api/session', { credentials: 'same-origin' });
      if (response.status === 401) {
        this.onSessionEnded('the session ended; sign in again');
        return;
      }
    } catch {
      // the board itself is away: try the socket again anyway
    }
    this.start();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.socket) this.socket.close();
  }
}
