// Turns chosen or dropped files into what the module takes: files already in its form go as
// they are; everything else the browser can decode becomes 16-bit mono PCM WAV of at most 48 kHz.
// Sound that has to be rounded to 16 bits (a deeper file, a conversion, an edit) is dithered.
import type { ImportFile } from "../state/reducer";
import { AiffError, readAiffAudio } from "./aiff";
import { type Edits, applyEdits, editsChangeNothing, noEdits, toSteps } from "./edits";
import {
  type SourceFormat,
  baseName,
  conversionNote,
  encodeWavInt16,
  inModuleForm,
  maxModuleRate,
  readPcm16Mono,
  sendAsIs,
  sniff,
  toBase64,
} from "./wav";

export interface Prepared {
  file?: ImportFile;
  note?: string;
  error?: string;
}

// A file read for import: its mono sound in 16-bit steps, not yet rounded, and the file itself
// when the module takes it as it is.
export interface Source {
  fileName: string;
  rate: number;
  steps: ArrayLike<number>;
  bytes?: Uint8Array;
  note?: string;
}

export interface Decoded {
  source?: Source;
  // A RIFF file this page cannot read: it goes as it is, for the service to name the fault.
  asIs?: ImportFile;
  error?: string;
}

async function decode(bytes: Uint8Array, format: SourceFormat): Promise<AudioBuffer> {
  // Decoding resamples to the context's rate: decode at the file's own rate where it is known.
  const rate = format.sampleRate && format.sampleRate >= 3000 && format.sampleRate <= 768000 ? format.sampleRate : maxModuleRate;
  const ctx = new OfflineAudioContext(1, 1, rate);
  return ctx.decodeAudioData(bytes.slice().buffer);
}

async function resample(buffer: AudioBuffer, rate: number): Promise<AudioBuffer> {
  const length = Math.max(1, Math.ceil((buffer.length * rate) / buffer.sampleRate));
  const ctx = new OfflineAudioContext(buffer.numberOfChannels, length, rate);
  const source = ctx.createBufferSource();
  source.buffer = buffer;
  source.connect(ctx.destination);
  source.start();
  return ctx.startRendering();
}

// The channels' mean in 16-bit steps, each channel brought to steps first so that 16-bit
// channels mix exactly (the mean of 16384 and -16384 is 0, not a fraction of a step).
function monoSteps(channels: Float32Array[]): Float64Array {
  const n = Math.min(...channels.map((c) => c.length));
  const out = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    let sum = 0;
    for (const c of channels) sum += toSteps(c[i]);
    out[i] = sum / channels.length;
  }
  return out;
}

// The page's own reading of AIFF and AIFF-C, which the browser cannot decode.
async function convertAiff(bytes: Uint8Array): Promise<{ steps: Float64Array; rate: number; from: SourceFormat }> {
  const audio = readAiffAudio(bytes);
  const rate = Math.round(audio.sampleRate);
  const from: SourceFormat = { container: "AIFF", channels: audio.channels.length, sampleRate: rate, bits: audio.bits, float: audio.float };
  let channels = audio.channels;
  let outRate = rate;
  if (rate > maxModuleRate) {
    const ctx = new OfflineAudioContext(channels.length, channels[0].length, rate);
    const buffer = ctx.createBuffer(channels.length, channels[0].length, rate);
    channels.forEach((c, i) => buffer.copyToChannel(c, i));
    const out = await resample(buffer, maxModuleRate);
    channels = Array.from({ length: out.numberOfChannels }, (_, i) => out.getChannelData(i));
    outRate = out.sampleRate;
  }
  return { steps: monoSteps(channels), rate: outRate, from };
}

async function convert(bytes: Uint8Array, format: SourceFormat): Promise<{ steps: Float64Array; rate: number }> {
  let buffer = await decode(bytes, format);
  if (buffer.sampleRate > maxModuleRate) buffer = await resample(buffer, maxModuleRate);
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, i) => buffer.getChannelData(i));
  return { steps: monoSteps(channels), rate: buffer.sampleRate };
}

export async function decodeFile(name: string, bytes: Uint8Array): Promise<Decoded> {
  const format = sniff(bytes);
  if (sendAsIs(format)) {
    const pcm = inModuleForm(format) ? readPcm16Mono(bytes) : null;
    if (!pcm) return { asIs: { fileName: name, base64: toBase64(bytes) } };
    return { source: { fileName: name, rate: pcm.rate, steps: pcm.samples, bytes } };
  }
  const wavName = `${baseName(name)}.wav`;
  if (format.container === "AIFF") {
    try {
      const { steps, rate, from } = await convertAiff(bytes);
      return { source: { fileName: wavName, rate, steps, note: conversionNote(name, from, rate) } };
    } catch (err) {
      const why = err instanceof AiffError ? err.message : "its sound could not be converted";
      return { error: `${name} cannot be read: ${why}` };
    }
  }
  try {
    const { steps, rate } = await convert(bytes, format);
    return { source: { fileName: wavName, rate, steps, note: conversionNote(name, format, rate) } };
  } catch {
    return { error: `${name}: the browser cannot decode this file` };
  }
}

// The file sent for a source with the edits applied; an unedited file in the module's form goes
// byte for byte. `seed` fixes the dither, so the same choice gives the same bytes.
export function finishImport(src: Source, edits: Edits, seed = 1): ImportFile {
  if (src.bytes && editsChangeNothing(edits)) return { fileName: src.fileName, base64: toBase64(src.bytes) };
  const { samples } = applyEdits(src.steps, src.rate, edits, seed);
  return { fileName: src.fileName, base64: toBase64(encodeWavInt16(samples, src.rate)) };
}

export async function prepareFile(name: string, bytes: Uint8Array, edits: Edits = noEdits): Promise<Prepared> {
  const d = await decodeFile(name, bytes);
  if (d.error) return { error: d.error };
  if (d.asIs) return { file: d.asIs };
  const src = d.source!;
  return { file: finishImport(src, edits), ...(src.note ? { note: src.note } : {}) };
}

export async function prepareFiles(files: File[]): Promise<Prepared[]> {
  const out: Prepared[] = [];
  for (const f of files) {
    const bytes = new Uint8Array(await f.arrayBuffer());
    out.push(await prepareFile(f.name, bytes));
  }
  return out;
}
