import { describe, expect, test } from "vitest";
import { AiffError, readAiffAudio } from "./aiff";
import { prepareFile } from "./importer";
import { aiffFile } from "./testfiles";
import { fromBase64 } from "./wav";

const be16 = (...xs: number[]) => xs.flatMap((x) => [(x >> 8) & 255, x & 255]);
const le16 = (...xs: number[]) => xs.flatMap((x) => [x & 255, (x >> 8) & 255]);

describe("reading AIFF and AIFF-C", () => {
  test.each([
    ["AIFF 16-bit big-endian", { channels: 1, bits: 16, frames: 3, raw: be16(32767, -32768, 1) }, [[1, -1, 1 / 32767]]],
    ["AIFF 8-bit signed stereo", { channels: 2, bits: 8, frames: 2, raw: [127, 0x80, 0, 0xc0] }, [[1, 0], [-1, -0.5]]],
    ["AIFF 12-bit, left-justified in two bytes", { channels: 1, bits: 12, frames: 2, raw: be16(0x7ff0, 0x8000) }, [[0x7ff0 / 32767, -1]]],
    ["AIFF 24-bit", { channels: 1, bits: 24, frames: 2, raw: [0x80, 0, 0, 0x40, 0, 0] }, [[-1, 0x400000 / 0x7fffff]]],
    ["AIFF 32-bit", { channels: 1, bits: 32, frames: 1, raw: [0xc0, 0, 0, 0] }, [[-0.5]]],
    ["AIFF-C NONE", { form: "AIFC", type: "NONE", channels: 1, bits: 16, frames: 1, raw: be16(-16384) }, [[-0.5]]],
    ["AIFF-C twos", { form: "AIFC", type: "twos", channels: 1, bits: 16, frames: 1, raw: be16(-16384) }, [[-0.5]]],
    ["AIFF-C sowt, little-endian", { form: "AIFC", type: "sowt", channels: 1, bits: 16, frames: 2, raw: le16(-16384, 32767) }, [[-0.5, 1]]],
    ["AIFF-C raw, unsigned 8-bit", { form: "AIFC", type: "raw ", channels: 1, bits: 8, frames: 2, raw: [0, 128] }, [[-1, 0]]],
    ["AIFF-C in24", { form: "AIFC", type: "in24", channels: 1, bits: 24, frames: 1, raw: [0xc0, 0, 0] }, [[-0.5]]],
    ["AIFF-C 42ni, little-endian 24-bit", { form: "AIFC", type: "42ni", channels: 1, bits: 24, frames: 1, raw: [0, 0, 0xc0] }, [[-0.5]]],
    ["AIFF-C 23ni, little-endian 32-bit", { form: "AIFC", type: "23ni", channels: 1, bits: 32, frames: 1, raw: [0, 0, 0, 0xc0] }, [[-0.5]]],
    ["AIFF-C fl32", { form: "AIFC", type: "fl32", channels: 1, bits: 32, frames: 1, raw: [0xbf, 0, 0, 0] }, [[-0.5]]],
    ["three channels after an odd-sized chunk", { channels: 3, bits: 16, frames: 1, raw: be16(-32768, 0, 32767), before: [65, 66, 67] }, [[-1], [0], [1]]],
    ["fewer bytes than the frame count says: whole frames only", { channels: 1, bits: 16, frames: 9, raw: be16(-32768, 0).concat([7]) }, [[-1, 0]]],
  ] as const)("%s", (_, file, expected) => {
    const audio = readAiffAudio(aiffFile({ ...file, raw: [...file.raw], before: "before" in file ? [...file.before] : undefined }));
    expect(audio.channels.map((c) => Array.from(c))).toEqual(expected.map((c) => c.map((x) => Math.fround(x))));
    expect(audio.sampleRate).toBe(44100);
  });

  test.each([
    ["a compressed AIFF-C", aiffFile({ form: "AIFC", type: "ulaw", channels: 1, bits: 8, frames: 1, raw: [1] }), 'its compression "ulaw" is not supported'],
    ["no sound data", aiffFile({ channels: 1, bits: 16, frames: 4, raw: [] }), "it has no sound data"],
    ["a 40-bit sample size", aiffFile({ channels: 1, bits: 40, frames: 1, raw: [0, 0, 0, 0, 0] }), "its sample size of 40 bits is not supported"],
  ])("%s is refused with its reason", (_, bytes, why) => {
    expect(() => readAiffAudio(bytes)).toThrow(new AiffError(why));
  });

  test("rates are read from the extended float", () => {
    for (const rate of [8000, 22050, 48000, 96000]) {
      expect(readAiffAudio(aiffFile({ channels: 1, bits: 16, rate, frames: 1, raw: be16(0) })).sampleRate).toBe(rate);
    }
  });
});

describe("importing AIFF", () => {
  test("16-bit mono becomes WAV with the very same samples and no conversion note", async () => {
    const values = [0, 1, -1, 32767, -32768, 12345, -23456];
    const p = await prepareFile("Kick.aiff", aiffFile({ channels: 1, bits: 16, frames: values.length, raw: be16(...values) }));
    expect(p.error).toBeUndefined();
    expect(p.note).toBeUndefined();
    expect(p.file?.fileName).toBe("Kick.wav");
    const wav = fromBase64(p.file!.base64);
    const data = new DataView(wav.buffer, 44);
    expect(values.map((_, i) => data.getInt16(i * 2, true))).toEqual(values);
  });

  test("what changed is announced", async () => {
    const p = await prepareFile("pad.aifc", aiffFile({ form: "AIFC", type: "sowt", channels: 2, bits: 16, frames: 1, raw: le16(16384, -16384) }));
    expect(p.note).toBe("pad.aifc: converted from 16-bit stereo 44.1 kHz to 16-bit mono 44.1 kHz");
    expect(new DataView(fromBase64(p.file!.base64).buffer).getInt16(44, true)).toBe(0);
  });

  test("a file that cannot be read says why and is not sent", async () => {
    const p = await prepareFile("voice.aifc", aiffFile({ form: "AIFC", type: "ima4", channels: 1, bits: 16, frames: 1, raw: [0, 0] }));
    expect(p).toEqual({ error: 'voice.aifc cannot be read: its compression "ima4" is not supported' });
  });
});
