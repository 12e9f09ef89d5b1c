// Turns chosen or dropped files into what the module takes: files already in its form go as
// they are; everything else the browser can decode becomes 16-bit mono PCM WAV of at most 48 kHz.
import type { ImportFile } from "../state/reducer";
import { AiffError, readAiffAudio } from "./aiff";
import {
  type SourceFormat,
  baseName,
  conversionNote,
  encodeWav16Mono,
  maxModuleRate,
  mixToMono,
  sendAsIs,
  sniff,
  toBase64,
} from "./wav";

export interface Prepared {
  file?: ImportFile;
  note?: string;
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

// The page's own reading of AIFF and AIFF-C, which the browser cannot decode.
async function convertAiff(bytes: Uint8Array): Promise<{ wav: Uint8Array; rate: number; from: SourceFormat }> {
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
  return { wav: encodeWav16Mono(mixToMono(channels), outRate), rate: outRate, from };
}

export async function convert(bytes: Uint8Array, format: SourceFormat): Promise<{ wav: Uint8Array; rate: number }> {
  let buffer = await decode(bytes, format);
  if (buffer.sampleRate > maxModuleRate) buffer = await resample(buffer, maxModuleRate);
  const channels = Array.from({ length: buffer.numberOfChannels }, (_, i) => buffer.getChannelData(i));
  return { wav: encodeWav16Mono(mixToMono(channels), buffer.sampleRate), rate: buffer.sampleRate };
}

export async function prepareFile(name: string, bytes: Uint8Array): Promise<Prepared> {
  const format = sniff(bytes);
  if (sendAsIs(format)) return { file: { fileName: name, base64: toBase64(bytes) } };
  if (format.container === "AIFF") {
    try {
      const { wav, rate, from } = await convertAiff(bytes);
      return { file: { fileName: `${baseName(name)}.wav`, base64: toBase64(wav) }, note: conversionNote(name, from, rate) };
    } catch (err) {
      const why = err instanceof AiffError ? err.message : "its sound could not be converted";
      return { error: `${name} cannot be read: ${why}` };
    }
  }
  try {
    const { wav, rate } = await convert(bytes, format);
    return { file: { fileName: `${baseName(name)}.wav`, base64: toBase64(wav) }, note: conversionNote(name, format, rate) };
  } catch {
    return { error: `${name}: the browser cannot decode this file` };
  }
}

export async function prepareFiles(files: File[]): Promise<Prepared[]> {
  const out: Prepared[] = [];
  for (const f of files) {
    const bytes = new Uint8Array(await f.arrayBuffer());
    out.push(await prepareFile(f.name, bytes));
  }
  return out;
}
