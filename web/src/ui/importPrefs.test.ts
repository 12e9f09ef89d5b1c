import { expect, test } from "vitest";
import { defaultPrefs, loadPrefs, prefsKey } from "./importPrefs";

const from = (text: string | null) => loadPrefs({ getItem: (k: string) => (k === prefsKey ? text : null) });

test.each<[string, string | null, ReturnType<typeof loadPrefs>]>([
  ["nothing stored", null, defaultPrefs],
  ["not JSON", "{ask:", defaultPrefs],
  ["not an object", "[true]", defaultPrefs],
  ["as saved", '{"ask":true,"edits":{"trim":true,"normalise":false,"gainDb":-3.5,"fadeOutMs":120}}', { ask: true, edits: { trim: true, normalise: false, gainDb: -3.5, fadeOutMs: 120 } }],
  // Out of range or of the wrong type: held to the limits, or the default.
  ["out of range", '{"ask":1,"edits":{"trim":"yes","normalise":true,"gainDb":99,"fadeOutMs":-5}}', { ask: false, edits: { trim: false, normalise: true, gainDb: 24, fadeOutMs: 0 } }],
  ["fade past its limit, gain of the wrong type", '{"edits":{"gainDb":"6","fadeOutMs":99999.4}}', { ask: false, edits: { trim: false, normalise: false, gainDb: 0, fadeOutMs: 10000 } }],
])("stored edits: %s", (_name, text, expected) => expect(from(text)).toEqual(expected));
