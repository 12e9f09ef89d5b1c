import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { FakeSocket } from "./fakeSocket";
import { Session, reloadMark, reloadOnce, serviceUrl } from "./session";

let session: Session;

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.made = [];
  session = new Session({ makeSocket: (url) => new FakeSocket(url) });
});

afterEach(() => {
  session.stop();
  vi.useRealTimers();
});

const last = () => FakeSocket.made[FakeSocket.made.length - 1];

describe("the session", () => {
  test("connects to the fixed address and sends the four requests once open, then polls every second", () => {
    session.start();
    expect(last().url).toBe(serviceUrl);
    expect(session.state.connectStatus).toBe("Connect");
    last().open();
    expect(last().commands()).toEqual(["getDevStatus", "getFwVersion", "getLib", "getWaveLib"]);
    vi.advanceTimersByTime(3000);
    expect(last().commands().slice(4)).toEqual(["getDevStatus", "getDevStatus", "getDevStatus"]);
  });

  test("a command given while the socket opens is dropped", () => {
    session.start();
    session.dispatch({ type: "save" });
    last().open();
    expect(last().commands()).not.toContain("libSave");
  });

  test("the poll stops on error and close", () => {
    session.start();
    const s = last();
    s.open();
    s.fail();
    const count = s.sent.length;
    vi.advanceTimersByTime(5000);
    expect(s.sent.length).toBe(count);
  });

  test("reconnects once a second and gives up after 50 attempts since load", () => {
    session.start();
    last().fail();
    for (let i = 1; i <= 60; i++) {
      vi.advanceTimersByTime(1000);
      if (FakeSocket.made.length === i + 1) last().fail();
    }
    expect(FakeSocket.made).toHaveLength(51);
    expect(session.state).toMatchObject({ connectStatus: "Closed", reconnects: 50 });
    vi.advanceTimersByTime(60_000);
    expect(FakeSocket.made).toHaveLength(51);
  });

  test("the count is never reset: a connection that later drops has fewer attempts left", () => {
    session.start();
    last().fail();
    for (let i = 0; i < 10; i++) {
      vi.advanceTimersByTime(1000);
      last().fail();
    }
    vi.advanceTimersByTime(1000);
    last().open();
    expect(session.state).toMatchObject({ connectStatus: "Connected", reconnects: 11 });
    expect(last().commands().slice(0, 4)).toEqual(["getDevStatus", "getFwVersion", "getLib", "getWaveLib"]);
    last().fail();
    let made = FakeSocket.made.length;
    for (let i = 0; i < 100; i++) {
      vi.advanceTimersByTime(1000);
      if (FakeSocket.made.length > made) {
        made = FakeSocket.made.length;
        last().fail();
      }
    }
    expect(session.state.reconnects).toBe(50);
  });

  test("messages of a socket that was replaced are ignored", () => {
    session.start();
    const old = last();
    old.open();
    old.fail();
    vi.advanceTimersByTime(1000);
    last().open();
    old.receive({ command: "getDevStatus", payload: '{"mode":"download"}' });
    expect(session.state.deviceMode).toBe("normal");
    last().receive({ command: "getDevStatus", payload: '{"mode":"download"}' });
    expect(session.state.deviceMode).toBe("download");
  });

  test("the mode switch cooldown ends on a status answer, else after about six seconds", () => {
    session.start();
    last().open();
    session.dispatch({ type: "flipMode", on: true });
    expect(session.state.cooldown).toBeGreaterThan(0);
    last().receive({ command: "getDevStatus", payload: '{"mode":"normal"}' });
    expect(session.state.cooldown).toBe(0);

    session.dispatch({ type: "flipMode", on: true });
    vi.advanceTimersByTime(5000);
    expect(session.state.cooldown).toBeGreaterThan(0);
    vi.advanceTimersByTime(1000);
    expect(session.state.cooldown).toBe(0);
  });

  test("the name error shows for 2 seconds", () => {
    session.start();
    session.dispatch({ type: "typeKitName", text: "Fourteen chars" });
    expect(session.state.nameError).toBe("Max Length 13 characters!");
    vi.advanceTimersByTime(1999);
    expect(session.state.nameError).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(session.state.nameError).toBeNull();
  });

  test("the wipe gesture on the real clock: nine clicks do nothing, the tenth opens", () => {
    session.start();
    last().open();
    last().receive({ command: "getDevStatus", payload: '{"mode":"download"}' });
    for (let i = 0; i < 9; i++) {
      session.dispatch({ type: "upToDateClick", now: Date.now() });
      vi.advanceTimersByTime(400);
    }
    expect(session.state.wipeOpen).toBe(false);
    session.dispatch({ type: "upToDateClick", now: Date.now() });
    expect(session.state.wipeOpen).toBe(true);
  });

  test("a played sample's end clears the audition", () => {
    let ended = () => {};
    const player = { play: vi.fn((_n: string, _d: string, end: () => void) => (ended = end)), stop: vi.fn() };
    session.stop();
    session = new Session({ makeSocket: (url) => new FakeSocket(url), player });
    session.start();
    last().open();
    session.dispatch({ type: "audition", fileName: "k.wav" });
    last().receive({ command: "getWaveFile", fileName: "k.wav", payload: "UklGRg==" });
    expect(player.play).toHaveBeenCalledOnce();
    expect(session.state.audition?.playing).toBe(true);
    ended();
    expect(session.state.audition).toBeNull();
  });
});

describe("the one reload per tab", () => {
  test.each([
    [null, 1],
    ["1", 0],
  ])("with the mark %s it reloads %i times, a second after load", (mark, reloads) => {
    const store = new Map<string, string>();
    if (mark) store.set(reloadMark, mark);
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) };
    const reload = vi.fn();
    reloadOnce(storage, reload);
    vi.advanceTimersByTime(999);
    expect(reload).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(reload).toHaveBeenCalledTimes(reloads);
    expect(store.get(reloadMark)).toBe("1");
  });
});
