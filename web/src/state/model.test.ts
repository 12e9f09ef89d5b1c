import { describe, expect, test } from "vitest";
import { type WaveDetails, type WaveSort, checkKitName, detailsText, displayName, mbText, filteredWaves, sortedWaves, firmwareOutdated, nameErrors, newKitName, padLabel, progressPercent, syncPlanText, timeLeftText, versionText, zeroVersions } from "./model";

describe("kit names", () => {
  test.each([
    ["My-Kit!", "My Kit", null],
    ["  Funk  ", "Funk", null],
    ["A234567890123", "A234567890123", null],
    ["A2345678901234", null, nameErrors.tooLong],
    ["/:*?\"<>", null, nameErrors.empty],
    ["", null, nameErrors.empty],
    ["ROCK", null, nameErrors.exists],
    ["Jazz", "Jazz", null],
  ])("%j -> %j", (typed, name, error) => {
    const r = checkKitName(typed, ["rock", "Pop"]);
    expect(r.name).toBe(name);
    expect(r.error).toBe(error);
  });

  test("the first error text ends in the seven forbidden characters", () => {
    expect(nameErrors.empty.endsWith('/:*?"<>')).toBe(true);
  });

  test("the field keeps one trailing space while typing, so that a word can follow", () => {
    expect(checkKitName("My-", []).field).toBe("My ");
    expect(checkKitName("My-", []).name).toBe("My");
    expect(checkKitName(" -x", []).field).toBe("x");
  });

  test.each([
    [3, [], "Kit 3"],
    [3, ["Kit 3", "Two"], "Kit 3 1"],
    [3, ["kit 3", "KIT 3 1"], "Kit 3 2"],
  ])("a new kit %i among %j is named %s", (n, names, expected) => {
    expect(newKitName(n, names)).toBe(expected);
  });
});

describe("display forms", () => {
  test.each([
    [65801, "1.1.9"],
    [0, "0.0.0"],
    [0xffffffff, "65535.255.255"],
    [0x01020304, "258.3.4"],
  ])("version %i shows as %s", (v, text) => expect(versionText(v)).toBe(text));

  test.each([
    [0, "0.0"],
    [1_048_576, "1.0"],
    [18_454_528, "17.6"],
    [20_000_000, "19.1"],
  ])("%i bytes show as %s MB", (bytes, text) => expect(mbText(bytes)).toBe(text));

  test.each([
    ["kick.wav", "kick"],
    ["Snare.WAV", "Snare"],
    ["a.wav.wav", "a.wav"],
    ["loop.aif", "loop.aif"],
  ])("%s is listed as %s", (file, shown) => expect(displayName(file)).toBe(shown));

  test.each([
    ["", 0],
    ["start", 0],
    ["55", 55],
    [" 7 ", 7],
    ["99.9", 99],
    ["250", 100],
    ["-1", 0],
    ["12abc", 0],
  ])("progress %j shows %i %%", (text, percent) => expect(progressPercent(text)).toBe(percent));

  test("pad labels", () => {
    expect([1, 9, 10, 16].map(padLabel)).toEqual(["Pad 1", "Pad 9", "Ex 1", "Ex 7"]);
  });

  test("search ignores case and a blank search shows all", () => {
    const waves = ["Kick.wav", "snare.wav", "hat.wav"];
    expect(filteredWaves({ waves, search: "KI" })).toEqual(["Kick.wav"]);
    expect(filteredWaves({ waves, search: "   " })).toEqual(waves);
    expect(filteredWaves({ waves, search: "zz" })).toEqual([]);
  });

  test("a firmware update is offered when any published version is newer, as unsigned numbers", () => {
    expect(firmwareOutdated(zeroVersions)).toBe(false);
    expect(firmwareOutdated({ ...zeroVersions, exSdataVer: 2, remoteExSdataVer: 3 })).toBe(true);
    expect(firmwareOutdated({ ...zeroVersions, fwVer: 5, remoteFwVer: 4 })).toBe(false);
    expect(firmwareOutdated({ ...zeroVersions, fwVer: 1, remoteFwVer: 0x80000000 })).toBe(true);
  });
});

describe("sample details and sorting", () => {
  // 16-bit mono: 2 bytes a sample.
  const details: Record<string, WaveDetails> = {
    "kick10.wav": { bytes: 90_112, dataBytes: 88_200, rate: 44_100 }, // 1.00 s
    "Kick2.wav": { bytes: 2_048, dataBytes: 2_000, rate: 22_050 }, // 0.045 s
    "snare.wav": { bytes: 1_050_624, dataBytes: 960_000, rate: 48_000 }, // 10.0 s
    "hat.wav": { bytes: 92_160, dataBytes: 88_200, rate: 44_100 }, // 1.00 s, larger block fill
  };
  const waves = ["kick10.wav", "Kick2.wav", "snare.wav", "pending.wav", "hat.wav"];

  test.each([
    ["kick10.wav", "1.00 s · 44.1 kHz · 88 KB"],
    ["Kick2.wav", "0.05 s · 22.05 kHz · 2 KB"],
    ["snare.wav", "10.0 s · 48 kHz · 1.0 MB"],
  ])("%s reads %s", (name, text) => expect(detailsText(details[name])).toBe(text));

  test("a sample without a rate shows its size only; one not listed yet shows nothing", () => {
    expect(detailsText({ bytes: 4096, dataBytes: 3000, rate: 0 })).toBe("4 KB");
    expect(detailsText(undefined)).toBeNull();
  });

  test.each([
    ["library", waves],
    // Names by their shown form, digits as numbers, case ignored.
    ["name", ["hat.wav", "Kick2.wav", "kick10.wav", "pending.wav", "snare.wav"]],
    ["nameDesc", ["snare.wav", "pending.wav", "kick10.wav", "Kick2.wav", "hat.wav"]],
    // Equal lengths keep the library order; a sample not listed yet goes last either way.
    ["length", ["Kick2.wav", "kick10.wav", "hat.wav", "snare.wav", "pending.wav"]],
    ["lengthDesc", ["snare.wav", "kick10.wav", "hat.wav", "Kick2.wav", "pending.wav"]],
    ["size", ["Kick2.wav", "kick10.wav", "hat.wav", "snare.wav", "pending.wav"]],
    ["sizeDesc", ["snare.wav", "hat.wav", "kick10.wav", "Kick2.wav", "pending.wav"]],
  ] as [WaveSort, string[]][])("sorted by %s", (sortBy, expected) => {
    expect(sortedWaves({ waves, details, sortBy, search: "" })).toEqual(expected);
  });

  test("sorting applies to the rows the search leaves", () => {
    expect(sortedWaves({ waves, details, sortBy: "sizeDesc", search: "kick" })).toEqual(["kick10.wav", "Kick2.wav"]);
  });
});

describe("a sync's plan as the progress dialog says it", () => {
  test.each([
    [{ image: false, blocks: 0, totalBlocks: 153, seconds: 0 }, "nothing to write"],
    [{ image: true, blocks: 4, totalBlocks: 153, seconds: 5.2 }, "image and 4 of 153 blocks, about 6 s"],
    [{ image: true, blocks: 0, totalBlocks: 153, seconds: 3 }, "image, about 3 s"],
    [{ image: false, blocks: 1, totalBlocks: 1, seconds: 0.2 }, "1 of 1 block, about 1 s"],
    [{ image: false, blocks: 2, totalBlocks: 20, seconds: 89 }, "2 of 20 blocks, about 89 s"],
    [{ image: true, blocks: 153, totalBlocks: 153, seconds: 170 }, "image and 153 of 153 blocks, about 3 min"],
  ])("%o reads %s", (plan, text) => {
    expect(syncPlanText(plan)).toBe(text);
  });

  test.each([
    [12, "about 12 s left"],
    [1, "about 1 s left"],
    [0, ""],
    [null, ""],
    [600, "about 10 min left"],
  ])("%s seconds left read %j", (seconds, text) => {
    expect(timeLeftText(seconds)).toBe(text);
  });
});
