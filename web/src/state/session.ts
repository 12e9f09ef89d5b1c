// Carries out the reducer's effects: one WebSocket to the service, the named timers and the
// audition player. The screen reads `state` and calls `dispatch`.
import { type Action, type Effect, type TimerName, reduce } from "./reducer";
import { type State, initialState } from "./model";

export const serviceUrl = "ws://127.0.0.1:8888/ws";

export interface SocketLike {
  readyState: number;
  onopen: ((ev: Event) => void) | null;
  onerror: ((ev: Event) => void) | null;
  onclose: ((ev: CloseEvent) => void) | null;
  onmessage: ((ev: MessageEvent) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface Player {
  play(fileName: string, base64Wav: string, ended: () => void, failed: (why: string) => void): void;
  stop(): void;
}

export interface SessionOptions {
  makeSocket?: (url: string) => SocketLike;
  player?: Player;
}

const OPEN = 1;

export class Session {
  state: State = initialState();
  private socket: SocketLike | null = null;
  private timers = new Map<TimerName, { id: ReturnType<typeof setTimeout>; repeat: boolean }>();
  private listeners = new Set<() => void>();
  private makeSocket: (url: string) => SocketLike;
  private player: Player | null;

  constructor(opts: SessionOptions = {}) {
    this.makeSocket = opts.makeSocket ?? ((url) => new WebSocket(url) as unknown as SocketLike);
    this.player = opts.player ?? null;
  }

  start() {
    this.connect();
  }

  stop() {
    for (const name of [...this.timers.keys()]) this.cancel(name);
    if (this.socket) {
      const s = this.socket;
      this.socket = null;
      s.onopen = s.onerror = s.onclose = s.onmessage = null;
      s.close();
    }
    this.player?.stop();
  }

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = () => this.state;

  dispatch = (action: Action) => {
    const { state, effects } = reduce(this.state, action);
    const changed = state !== this.state;
    this.state = state;
    for (const e of effects) this.run(e);
    if (changed) for (const fn of this.listeners) fn();
  };

  private run(e: Effect) {
    switch (e.kind) {
      case "send":
        if (this.socket && this.socket.readyState === OPEN) this.socket.send(e.text);
        break;
      case "connect":
        this.connect();
        break;
      case "timer": {
        this.cancel(e.name);
        const fire = () => {
          if (!e.repeat) this.timers.delete(e.name);
          this.dispatch({ type: "timer", name: e.name });
        };
        const id = e.repeat ? setInterval(fire, e.ms) : setTimeout(fire, e.ms);
        this.timers.set(e.name, { id, repeat: e.repeat });
        break;
      }
      case "cancel":
        this.cancel(e.name);
        break;
      case "play":
        if (!this.player) {
          this.dispatch({ type: "auditionEnded", fileName: e.fileName });
          break;
        }
        this.player.play(
          e.fileName,
          e.data,
          () => this.dispatch({ type: "auditionEnded", fileName: e.fileName }),
          (why) => {
            this.dispatch({ type: "auditionEnded", fileName: e.fileName });
            this.dispatch({ type: "notify", text: `${e.fileName}: ${why}`, severity: "error" });
          },
        );
        break;
      case "stopAudio":
        this.player?.stop();
        break;
    }
  }

  private cancel(name: TimerName) {
    const t = this.timers.get(name);
    if (!t) return;
    if (t.repeat) clearInterval(t.id);
    else clearTimeout(t.id);
    this.timers.delete(name);
  }

  private connect() {
    let socket: SocketLike;
    try {
      socket = this.makeSocket(serviceUrl);
    } catch {
      // A socket that cannot even be created counts as one that closed at once.
      this.socket = null;
      queueMicrotask(() => this.dispatch({ type: "closed" }));
      return;
    }
    this.socket = socket;
    // Events of a socket that has been replaced are no longer ours.
    const mine = (fn: () => void) => () => {
      if (this.socket === socket) fn();
    };
    socket.onopen = mine(() => this.dispatch({ type: "opened" }));
    socket.onerror = mine(() => this.dispatch({ type: "errored" }));
    socket.onclose = mine(() => this.dispatch({ type: "closed" }));
    socket.onmessage = (ev: MessageEvent) => {
      if (this.socket === socket && typeof ev.data === "string") this.dispatch({ type: "message", data: ev.data });
    };
  }
}

export const reloadMark = "qn_refreshed_once";

// The page reloads itself once per browser tab, a second after it was first loaded there.
export function reloadOnce(storage: Pick<Storage, "getItem" | "setItem">, reload: () => void): void {
  if (storage.getItem(reloadMark) !== null) return;
  setTimeout(() => {
    storage.setItem(reloadMark, "1");
    reload();
  }, 1000);
}
