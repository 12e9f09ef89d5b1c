import { expect, test } from "vitest";
import { prepareFile } from "./importer";
import { encodeWav16Mono, fromBase64 } from "./wav";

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
