// Helpers for the state module's tests: run actions through the reducer and read what it sent.
import { type Action, type Effect, reduce } from "./reducer";
import { type State, initialState } from "./model";

export function run(state: State, ...actions: Action[]): { state: State; effects: Effect[] } {
  const effects: Effect[] = [];
  let s = state;
  for (const a of actions) {
    const r = reduce(s, a);
    s = r.state;
    effects.push(...r.effects);
  }
  return { state: s, effects };
}

export function sent(effects: Effect[]): { command: string; payload: string }[] {
  return effects.filter((e) => e.kind === "send").map((e) => JSON.parse((e as { text: string }).text));
}

export function sentNames(effects: Effect[]): string[] {
  return sent(effects).map((c) => c.command);
}

export function msg(command: string, payload: unknown, extra: Record<string, unknown> = {}): Action {
  return {
    type: "message",
    data: JSON.stringify({ command, payload: typeof payload === "string" ? payload : JSON.stringify(payload), ...extra }),
  };
}

export function connected(patch: Partial<State> = {}): State {
  return { ...run(initialState(), { type: "opened" }).state, ...patch };
}

export function libWith(kits: { name: string; pads?: unknown[] }[]): string {
  return JSON.stringify({ name: "NewLib", version: "1.0", kits: kits.map((k) => ({ name: k.name, pads: k.pads ?? [] })) });
}
