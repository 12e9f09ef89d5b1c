import { expect, test } from "vitest";
import { aiffFile } from "./testfiles";
import { noEdits, normalisePeak } from "./edits";
import { decodeFile, finishImport, prepareFile } from "./importer";
import { encodeWav16Mono, encodeWavInt16, fromBase64, readPcm16Mono } from "./wav";

test("a file in the module's form is sent byte for byte under its own name", async () => {
  const wav = encodeWav16Mono(new Float32Array([0.1, -0.2, 0.3]), 44100);
  const p = await prepareFile("Kick.WAV", wav);
  expect(p.note).toBeUndefined();
  expect(p.file?.fileName).toBe("Kick.WAV");
  expect(Array.from(fromBase64(p.file!.base64))).toEqual(Array.from(wav));
});

test("a RIFF file this page cannot read goes as it is, for the service to name the fault", async () => {
  const riffOnly = new Uint8Array([0x52, 0x49, 0x46, 0x46, 4, 0, 0, 0, 0x57, 0x41, 0x56, 0x45]);
  expect((await prepareFile("odd.wav", riffOnly)).file?.fileName).toBe("odd.wav");
});

test("a file that cannot be decoded is not sent and says why", async () => {
  // No Web Audio here, as in a browser that cannot decode the file.
  const p = await prepareFile("notes.txt", new TextEncoder().encode("hello"));
  expect(p).toEqual({ error: "notes.txt: the browser cannot decode this file" });
});

test("a deeper file is dithered to 16 bits: within one step of rounding, and not plain rounding", async () => {
  // 24-bit values a quarter step above 16-bit steps (0x40 in the low byte), and a negative one.
  const frames = 400;
  const raw: number[] = [];
  for (let i = 0; i < frames; i++) raw.push(0x10, (i % 50) + 1, 0x40);
  const wav = fromBase64((await prepareFile("deep.aiff", aiffFile({ channels: 1, bits: 24, frames, raw }))).file!.base64);
  const out = readPcm16Mono(wav)!.samples;
  let differ = 0;
  for (let i = 0; i < frames; i++) {
    const exact = (((0x10 << 16) | (((i % 50) + 1) << 8) | 0x40) / 0x7fffff) * 32767;
    expect(Math.abs(out[i] - Math.round(exact))).toBeLessThanOrEqual(1);
    if (out[i] !== Math.round(exact)) differ++;
  }
  expect(differ).toBeGreaterThan(frames / 10);
});

test("edits apply to an imported file; without edits one in the module's form goes as it was", async () => {
  // A file in the module's form with an extra chunk that only a byte-for-byte copy keeps.
  const body = encodeWavInt16(Int16Array.from([0, 0, 0, 0, 8000, -16000, 4000, 0, 0, 0, 0, 0]), 1000);
  const extra = new Uint8Array([0x4c, 0x49, 0x53, 0x54, 2, 0, 0, 0, 0x61, 0x62]);
  const withList = new Uint8Array(body.length + extra.length);
  withList.set(body);
  withList.set(extra, body.length);
  new DataView(withList.buffer).setUint32(4, withList.length - 8, true);

  const d = await decodeFile("k.wav", withList);
  expect(Array.from(fromBase64(finishImport(d.source!, noEdits).base64))).toEqual(Array.from(withList));
  const edited = readPcm16Mono(fromBase64(finishImport(d.source!, { ...noEdits, trim: true, normalise: true }).base64))!;
  expect(edited.rate).toBe(1000);
  // 5 samples of margin at 1 kHz reach both ends here; the peak is -16000's place.
  expect(edited.samples.length).toBe(12);
  expect(edited.samples[5]).toBe(-normalisePeak);
  expect(edited.samples[4]).toBe(Math.round((8000 * normalisePeak) / 16000));
});
