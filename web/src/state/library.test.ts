import { describe, expect, test } from "vitest";
import { libSaveJson, readLib, readWaveLib } from "./library";
import { emptyPads, keyValues } from "./model";

describe("the libSave JSON", () => {
  test("a pad whose top layer is empty sends velHi 0 for it whatever its slider shows", () => {
    const pads = emptyPads();
    pads[0] = { ...pads[0], topWave: null, topOverlay: 90, bottomWave: "snare.wav", bottomOverlay: 64, bottomLoopEnabled: true };
    const json = libSaveJson({ totalKits: 1, kitNames: { 1: "Rock" }, kitPads: { 1: pads } });
    expect(json.startsWith(
      '{"name":"NewLib","version":"1.0","kits":[{"name":"Rock","pads":[' +
        '{"keyValue":49,"Samples":[{"name":"","velLow":0,"velHi":0,"loop":false},{"name":"snare.wav","velLow":64,"velHi":127,"loop":true}]},' +
        '{"keyValue":48,"Samples":[{"name":"","velLow":0,"velHi":0,"loop":false},{"name":"","velLow":0,"velHi":127,"loop":false}]},',
    )).toBe(true);
  });

  test("every kit in order, 16 pads with their key values, always two layers", () => {
    const pads = emptyPads();
    pads[15] = { ...pads[15], topWave: "k.wav", topOverlay: 100, bottomOverlay: 30 };
    const doc = JSON.parse(libSaveJson({ totalKits: 2, kitNames: { 1: "A", 2: "B" }, kitPads: { 1: emptyPads(), 2: pads } }));
    expect(doc.kits.map((k: { name: string }) => k.name)).toEqual(["A", "B"]);
    expect(doc.kits[1].pads.map((p: { keyValue: number }) => p.keyValue)).toEqual([...keyValues]);
    expect(doc.kits[1].pads.every((p: { Samples: unknown[] }) => p.Samples.length === 2)).toBe(true);
    expect(doc.kits[1].pads[15].Samples).toEqual([
      { name: "k.wav", velLow: 0, velHi: 100, loop: false },
      { name: "", velLow: 0, velHi: 127, loop: false },
    ]);
  });

  test("what it writes reads back the same", () => {
    const pads = emptyPads();
    pads[3] = { ...pads[3], topWave: "a.wav", topOverlay: 77, bottomWave: "b.wav", bottomOverlay: 12, topLoopEnabled: true };
    const lib = { totalKits: 1, kitNames: { 1: "Same" }, kitPads: { 1: pads } };
    const back = readLib(libSaveJson(lib));
    expect(back?.kitNames).toEqual(lib.kitNames);
    expect(back?.kitPads[1][3]).toEqual(pads[3]);
    // An empty layer travels with bound 0 and comes back so; placing a wave resets it anyway.
    expect(back?.kitPads[1][0]).toMatchObject({ topWave: null, topOverlay: 0, bottomOverlay: 0 });
  });
});

describe("reading getLib", () => {
  test("keys in any case, short pad and sample lists filled with empty ones", () => {
    const lib = readLib('{"KITS":[{"NAME":"X","Pads":[{"samples":[{"Name":"a.wav","VelHi":50}]}]}]}');
    expect(lib?.kitNames).toEqual({ 1: "X" });
    expect(lib?.kitPads[1]).toHaveLength(16);
    expect(lib?.kitPads[1][0]).toMatchObject({ topWave: "a.wav", topOverlay: 50, bottomWave: null, bottomOverlay: 0 });
  });

  test.each(["[]", '"text"', '{"kits":[5]}', '{"kits":[{"pads":[{"Samples":[{"velHi":"high"}]}]}]}', '{"kits":[{"pads":[{"Samples":[{"loop":1}]}]}]}'])(
    "%s is not a library",
    (payload) => expect(readLib(payload)).toBeNull(),
  );
});

describe("reading getWaveLib", () => {
  test("null samples are no change; a wrong shape is malformed", () => {
    expect(readWaveLib('{"Size":0,"MaxSize":213909504,"WaveSamples":null}')).toBe("unchanged");
    expect(readWaveLib('{"WaveSamples":[{"FileName":1}]}')).toBeNull();
    expect(readWaveLib('{"WaveSamples":[{"FileName":"a","Preview":["x"]}]}')).toBeNull();
  });

  test("storage is kept in bytes, as the service counts it", () => {
    const r = readWaveLib(JSON.stringify({ Size: 18_454_528, MaxSize: 213_909_504, WaveSamples: [] }));
    expect(r).toMatchObject({ used: 18_454_528, total: 213_909_504 });
  });
});

test("each listed sample's length, rate and size are read; the first entry of a name counts", () => {
  const r = readWaveLib(
    JSON.stringify({
      Size: 6144,
      MaxSize: 213_909_504,
      WaveSamples: [
        { FileName: "a.wav", Length: 4096, LoopEnd: 3000, SampleRate: 22050, Preview: [1] },
        { fileName: "b.wav", length: 2048 },
        { FileName: "a.wav", Length: 2048, LoopEnd: 2048, SampleRate: 8000 },
      ],
    }),
  );
  expect(r).not.toBe("unchanged");
  expect(r && r !== "unchanged" && r.details).toEqual({
    "a.wav": { bytes: 4096, dataBytes: 3000, rate: 22050 },
    "b.wav": { bytes: 2048, dataBytes: 2048, rate: 0 },
  });
  expect(readWaveLib('{"WaveSamples":[{"FileName":"a","SampleRate":"fast"}]}')).toBeNull();
});
