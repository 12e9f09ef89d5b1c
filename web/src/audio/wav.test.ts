import { describe, expect, test } from "vitest";
import { conversionNote, encodeWav16Mono, fromBase64, inModuleForm, mixToMono, sendAsIs, sniff, toBase64 } from "./wav";

function hex(b: Uint8Array) {
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// A minimal RIFF file: a fmt chunk of the given fields and, if asked, a 4-byte data chunk.
function riff(tag: number, channels: number, rate: number, bits: number, withData = true, extensibleTag?: number) {
  const fmtSize = extensibleTag === undefined ? 16 : 40;
  const b = new Uint8Array(12 + 8 + fmtSize + (withData ? 12 : 0));
  const v = new DataView(b.buffer);
  b.set([0x52, 0x49, 0x46, 0x46], 0);
  v.setUint32(4, b.length - 8, true);
  b.set([0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20], 8);
  v.setUint32(16, fmtSize, true);
  v.setUint16(20, tag, true);
  v.setUint16(22, channels, true);
  v.setUint32(24, rate, true);
  v.setUint16(34, bits, true);
  if (extensibleTag !== undefined) v.setUint16(20 + 24, extensibleTag, true);
  if (withData) {
    b.set([0x64, 0x61, 0x74, 0x61], 20 + fmtSize);
    v.setUint32(24 + fmtSize, 4, true);
  }
  return b;
}

describe("the WAV encoder", () => {
  test("writes the canonical header and little-endian 16-bit samples", () => {
    const wav = encodeWav16Mono(new Float32Array([0, 1, -1, 0.5, -0.5, 2]), 22050);
    expect(hex(wav)).toBe(
      "52494646" + "30000000" + "57415645" + "666d7420" + "10000000" + "0100" + "0100" + "22560000" + "44ac0000" + "0200" + "1000" +
        "64617461" + "0c000000" + "0000" + "ff7f" + "0080" + "0040" + "00c0" + "ff7f",
    );
  });

  test("mixes channels to their mean", () => {
    expect(Array.from(mixToMono([new Float32Array([1, 0.5, -1]), new Float32Array([0, 0.5, 0])]))).toEqual([0.5, 0.5, -0.5]);
    const one = new Float32Array([0.25]);
    expect(mixToMono([one])).toBe(one);
  });

  test("Base64 both ways", () => {
    const bytes = new Uint8Array([0, 255, 16, 32, 64]);
    expect(toBase64(bytes)).toBe("AP8QIEA=");
    expect(Array.from(fromBase64("AP8QIEA="))).toEqual(Array.from(bytes));
  });
});

describe("what goes as it is and what is converted", () => {
  test.each([
    ["16-bit mono 44.1 kHz", true, true, riff(1, 1, 44100, 16)],
    ["16-bit mono 48 kHz", true, true, riff(1, 1, 48000, 16)],
    ["16-bit mono 96 kHz", false, false, riff(1, 1, 96000, 16)],
    ["16-bit stereo", false, false, riff(1, 2, 44100, 16)],
    ["24-bit mono", false, false, riff(1, 1, 44100, 24)],
    ["8-bit mono", false, false, riff(1, 1, 22050, 8)],
    ["32-bit float", false, false, riff(3, 1, 44100, 32)],
    ["extensible 16-bit mono", false, false, riff(0xfffe, 1, 44100, 16, true, 1)],
    ["mono without data", false, true, riff(1, 1, 44100, 16, false)],
  ])("%s: module form %s, sent as it is %s", (_, moduleForm, asIs, bytes) => {
    const f = sniff(bytes);
    expect(inModuleForm(f)).toBe(moduleForm);
    expect(sendAsIs(f)).toBe(asIs);
  });

  test("an extensible float file is read as float", () => {
    expect(sniff(riff(0xfffe, 2, 96000, 32, true, 3))).toMatchObject({ channels: 2, sampleRate: 96000, bits: 32, float: true });
  });

  test("FLAC and AIFF headers give rate, channels and width", () => {
    const flac = new Uint8Array(42);
    flac.set([0x66, 0x4c, 0x61, 0x43, 0x00, 0x00, 0x00, 0x22]);
    // 96000 Hz = 0x17700, 2 channels, 24 bits: 0x17 0x70 0x03 (rate low nibble 0, ch-1 = 1, bps-1 high bit 1) 0x70
    flac.set([0x17, 0x70, 0x03, 0x70], 18);
    expect(sniff(flac)).toMatchObject({ container: "FLAC", sampleRate: 96000, channels: 2, bits: 24 });

    const aiff = new Uint8Array(12 + 26);
    const v = new DataView(aiff.buffer);
    aiff.set([0x46, 0x4f, 0x52, 0x4d, 0, 0, 0, 30, 0x41, 0x49, 0x46, 0x46, 0x43, 0x4f, 0x4d, 0x4d]);
    v.setUint32(16, 18);
    v.setUint16(20, 2);
    v.setUint16(26, 16);
    // 44100 as an 80-bit extended float
    aiff.set([0x40, 0x0e, 0xac, 0x44, 0, 0, 0, 0, 0, 0], 28);
    expect(sniff(aiff)).toMatchObject({ container: "AIFF", sampleRate: 44100, channels: 2, bits: 16 });
  });

  test("the notice names what was converted", () => {
    expect(conversionNote("kick.flac", { container: "FLAC", bits: 24, channels: 2, sampleRate: 96000 }, 48000)).toBe(
      "kick.flac: converted from 24-bit stereo 96 kHz to 16-bit mono 48 kHz",
    );
    expect(conversionNote("pad.mp3", { container: "MP3", channels: 2, sampleRate: 44100 }, 44100)).toBe(
      "pad.mp3: converted from MP3 stereo 44.1 kHz to 16-bit mono 44.1 kHz",
    );
    expect(conversionNote("x.ogg", { container: "unknown" }, 48000)).toBe("x.ogg: converted to 16-bit mono 48 kHz");
  });
});
