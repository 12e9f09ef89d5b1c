import { describe, expect, test } from "vitest";
import { type Edits, applyEdits, noEdits, normalisePeak, quantise, seededRandom, trimBounds } from "./edits";
import { encodeWavInt16, readPcm16Mono } from "./wav";

// -60 dBFS is 32.768 in 16-bit steps: 32 is below it, 33 above.
const quiet = 32;
const audible = 33;
const rate = 1000; // 5 ms kept = 5 samples

function pcm(...parts: [value: number, count: number][]): Int16Array {
  const out: number[] = [];
  for (const [v, n] of parts) for (let i = 0; i < n; i++) out.push(v);
  return Int16Array.from(out);
}

describe("trim", () => {
  test.each([
    // name, sound, expected [from, to)
    ["silence both ends, margins kept", pcm([0, 20], [audible, 3], [0, 30]), [15, 28]],
    ["values at the threshold count as silence", pcm([quiet, 10], [-audible, 1], [-quiet, 10]), [5, 16]],
    ["a margin never reaches past the start or the end", pcm([0, 2], [1000, 4], [0, 1]), [0, 7]],
    ["sound from the first to the last sample is kept whole", pcm([500, 8]), [0, 8]],
    ["a sample with nothing above the threshold is kept whole", pcm([quiet, 12]), [0, 12]],
    ["one loud sample in the middle", pcm([0, 100], [-20000, 1], [0, 100]), [95, 106]],
  ])("%s", (_name, sound, expected) => {
    expect(trimBounds(sound, rate)).toEqual(expected);
    const r = applyEdits(sound, rate, { ...noEdits, trim: true });
    expect([r.from, r.to]).toEqual(expected);
    expect(Array.from(r.samples)).toEqual(Array.from(sound.subarray(expected[0], expected[1])));
  });

  test("the kept margin follows the sample rate", () => {
    const sound = pcm([0, 1000], [9000, 10], [0, 1000]);
    expect(trimBounds(sound, 48_000)).toEqual([1000 - 240, 1010 + 240]);
  });
});

describe("normalise", () => {
  test.each([
    ["a positive peak", pcm([0, 3], [1200, 1], [-800, 2], [300, 5])],
    ["a negative peak", pcm([100, 4], [-9000, 1], [4500, 3])],
    ["an odd peak that no whole ratio hits", pcm([7, 1], [-3, 1], [11, 1], [5, 9])],
    ["a peak past -0.3 dBFS comes down", pcm([32767, 1], [-32768, 1], [12345, 6])],
  ])("%s reaches -0.3 dBFS exactly", (_name, sound) => {
    const { samples } = applyEdits(sound, rate, { ...noEdits, normalise: true });
    const peak = Math.max(...Array.from(samples, Math.abs));
    expect(peak).toBe(normalisePeak);
    expect(normalisePeak).toBe(31656);
    // The loudest source sample is the one that lands on the peak, with its sign.
    const at = Array.from(sound, Math.abs).indexOf(Math.max(...Array.from(sound, Math.abs)));
    expect(samples[at]).toBe(Math.sign(sound[at]) * normalisePeak);
  });

  test("silence stays silence", () => {
    const { samples } = applyEdits(pcm([0, 50]), rate, { ...noEdits, normalise: true, gainDb: 6 });
    expect(samples.every((x) => x === 0)).toBe(true);
  });
});

describe("gain and fade", () => {
  test("+6.0206 dB doubles, -6.0206 dB halves, louder than full scale clips and says so", () => {
    const sound = pcm([1000, 2], [-2000, 2], [20000, 1]);
    const up = applyEdits(sound, rate, { ...noEdits, gainDb: 20 * Math.log10(2) });
    expect(Array.from(up.samples.subarray(0, 4))).toEqual([2000, 2000, -4000, -4000]);
    expect(up.samples[4]).toBe(32767);
    expect(up.clipped).toBe(1);
    const down = applyEdits(sound, rate, { ...noEdits, gainDb: -20 * Math.log10(2) });
    expect(Array.from(down.samples)).toEqual([500, 500, -1000, -1000, 10000]);
    expect(down.clipped).toBe(0);
  });

  test("the fade ramps the last N ms down to silence and leaves the rest", () => {
    const sound = pcm([10000, 20]);
    const { samples } = applyEdits(sound, rate, { ...noEdits, fadeOutMs: 4 });
    expect(Array.from(samples.subarray(0, 16))).toEqual(Array(16).fill(10000));
    // 3/4, 2/4, 1/4 and 0 of full level: on whole steps, so no dither.
    expect(Array.from(samples.subarray(16))).toEqual([7500, 5000, 2500, 0]);
  });

  test("a fade longer than the sample fades all of it", () => {
    const { samples } = applyEdits(pcm([4000, 4]), rate, { ...noEdits, fadeOutMs: 1000 });
    expect(Array.from(samples)).toEqual([3000, 2000, 1000, 0]);
  });

  test("trim, then normalise, then the fade: the edits combine in that order", () => {
    const sound = pcm([0, 30], [1000, 10], [0, 30]);
    const e: Edits = { trim: true, normalise: true, gainDb: 0, fadeOutMs: 5 };
    const { samples, from, to } = applyEdits(sound, rate, e);
    expect([from, to]).toEqual([25, 45]);
    expect(Array.from(samples.subarray(5, 15))).toEqual(Array(10).fill(normalisePeak));
    // The margin after the sound is silence, and the fade over it keeps it so.
    expect(Array.from(samples.subarray(15))).toEqual([0, 0, 0, 0, 0]);
  });
});

describe("dither", () => {
  test("stays within one step of plain rounding, both ways, and leaves whole steps alone", () => {
    const random = seededRandom(7);
    const seen = new Set<number>();
    for (let i = 0; i < 20000; i++) {
      const x = -300 + i * 0.0307;
      const q = quantise(x, random);
      const d = q - Math.round(x);
      expect(Math.abs(d)).toBeLessThanOrEqual(1);
      expect(Math.abs(q - x)).toBeLessThan(1.5);
      seen.add(d);
    }
    expect([...seen].sort()).toEqual([-1, 0, 1]);
    for (const whole of [-32768, -1, 0, 1, 32767]) expect(quantise(whole, random)).toBe(whole);
  });

  test("is unbiased where rounding is not: a level between steps averages to itself", () => {
    for (const level of [0.25, 0.5, 100.75, -40.4]) {
      const random = seededRandom(3);
      let sum = 0;
      const n = 40000;
      for (let i = 0; i < n; i++) sum += quantise(level, random);
      expect(Math.abs(sum / n - level)).toBeLessThan(0.02);
      expect(Math.abs(Math.round(level) - level)).toBeGreaterThan(0.2);
    }
  });

  test("never takes a sample past full scale", () => {
    const random = seededRandom(11);
    for (let i = 0; i < 2000; i++) {
      expect(quantise(32766.6, random)).toBeLessThanOrEqual(32767);
      expect(quantise(-32767.6, random)).toBeGreaterThanOrEqual(-32768);
    }
  });

  test("an edit that changes nothing gives the sample back bit for bit", () => {
    const sound = Int16Array.from({ length: 500 }, (_, i) => Math.round(20000 * Math.sin(i / 7)));
    expect(Array.from(applyEdits(sound, 44100, noEdits).samples)).toEqual(Array.from(sound));
  });
});

test("a 16-bit mono WAV reads back as written; other forms read as null", () => {
  const sound = Int16Array.from([0, 1, -1, 32767, -32768, 1234]);
  const wav = encodeWavInt16(sound, 22050);
  const back = readPcm16Mono(wav)!;
  expect(back.rate).toBe(22050);
  expect(Array.from(back.samples)).toEqual(Array.from(sound));
  const stereo = wav.slice();
  new DataView(stereo.buffer).setUint16(22, 2, true);
  expect(readPcm16Mono(stereo)).toBeNull();
  expect(readPcm16Mono(new Uint8Array([1, 2, 3]))).toBeNull();
});
