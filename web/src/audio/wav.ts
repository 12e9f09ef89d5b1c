// WAV and friends: reading what a file is, mixing to mono and writing 16-bit mono PCM WAV.

export const maxModuleRate = 48_000;

export interface SourceFormat {
  container: "WAV" | "AIFF" | "FLAC" | "MP3" | "Ogg" | "unknown";
  // WAV only: the format tag (1 PCM, 3 float, 0xFFFE extensible) and whether a data chunk exists.
  formatTag?: number;
  hasData?: boolean;
  channels?: number;
  sampleRate?: number;
  bits?: number;
  float?: boolean;
}

function ascii(b: Uint8Array, at: number, n: number): string {
  let s = "";
  for (let i = 0; i < n && at + i < b.length; i++) s += String.fromCharCode(b[at + i]);
  return s;
}

function readWav(b: Uint8Array): SourceFormat {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const out: SourceFormat = { container: "WAV", hasData: false };
  let at = 12;
  let fmtSeen = false;
  while (at + 8 <= b.length) {
    const id = ascii(b, at, 4);
    const size = v.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt " && !fmtSeen && body + 16 <= b.length) {
      fmtSeen = true;
      out.formatTag = v.getUint16(body, true);
      out.channels = v.getUint16(body + 2, true);
      out.sampleRate = v.getUint32(body + 4, true);
      out.bits = v.getUint16(body + 14, true);
      let tag = out.formatTag;
      // WAVE_FORMAT_EXTENSIBLE names the real format in the first two bytes of its GUID.
      if (tag === 0xfffe && size >= 40 && body + 26 <= b.length) tag = v.getUint16(body + 24, true);
      out.float = tag === 3;
    } else if (id === "data") {
      out.hasData = true;
    }
    at = body + size + (size & 1);
  }
  return out;
}

// The 80-bit extended float of an AIFF COMM chunk's rate.
function extended80(v: DataView, at: number): number {
  const exp = v.getUint16(at) & 0x7fff;
  const hi = v.getUint32(at + 2);
  const lo = v.getUint32(at + 6);
  if (exp === 0 && hi === 0 && lo === 0) return 0;
  return (hi * 2 ** 32 + lo) * 2 ** (exp - 16383 - 63);
}

function readAiff(b: Uint8Array): SourceFormat {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const out: SourceFormat = { container: "AIFF" };
  let at = 12;
  while (at + 8 <= b.length) {
    const id = ascii(b, at, 4);
    const size = v.getUint32(at + 4);
    if (id === "COMM" && at + 8 + 18 <= b.length) {
      out.channels = v.getUint16(at + 8);
      out.bits = v.getUint16(at + 14);
      out.sampleRate = Math.round(extended80(v, at + 16));
      break;
    }
    at += 8 + size + (size & 1);
  }
  return out;
}

function readFlac(b: Uint8Array): SourceFormat {
  // STREAMINFO is the first metadata block: 20 bits rate, 3 bits channels-1, 5 bits bits-1.
  if (b.length < 8 + 18) return { container: "FLAC" };
  const p = 8 + 10;
  const rate = (b[p] << 12) | (b[p + 1] << 4) | (b[p + 2] >> 4);
  const channels = ((b[p + 2] >> 1) & 0x7) + 1;
  const bits = (((b[p + 2] & 1) << 4) | (b[p + 3] >> 4)) + 1;
  return { container: "FLAC", sampleRate: rate, channels, bits };
}

const mp3Rates: Record<number, number[]> = {
  3: [44100, 48000, 32000], // MPEG 1
  2: [22050, 24000, 16000], // MPEG 2
  0: [11025, 12000, 8000], // MPEG 2.5
};

function readMp3(b: Uint8Array): SourceFormat | null {
  let at = 0;
  if (ascii(b, 0, 3) === "ID3" && b.length > 10) {
    at = 10 + ((b[6] << 21) | (b[7] << 14) | (b[8] << 7) | b[9]);
  }
  for (let i = at; i + 4 <= b.length && i < at + 65536; i++) {
    if (b[i] !== 0xff || (b[i + 1] & 0xe0) !== 0xe0) continue;
    const version = (b[i + 1] >> 3) & 3;
    const layer = (b[i + 1] >> 1) & 3;
    const rateIndex = (b[i + 2] >> 2) & 3;
    if (version === 1 || layer === 0 || rateIndex === 3) continue;
    const channels = b[i + 3] >> 6 === 3 ? 1 : 2;
    return { container: "MP3", sampleRate: mp3Rates[version][rateIndex], channels };
  }
  return null;
}

function readOgg(b: Uint8Array): SourceFormat {
  const head = ascii(b, 0, Math.min(b.length, 512));
  const vorbis = head.indexOf("\x01vorbis");
  if (vorbis >= 0 && vorbis + 16 <= b.length) {
    const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
    return { container: "Ogg", channels: b[vorbis + 11], sampleRate: v.getUint32(vorbis + 12, true) };
  }
  const opus = head.indexOf("OpusHead");
  if (opus >= 0) return { container: "Ogg", channels: b[opus + 9], sampleRate: 48000 };
  return { container: "Ogg" };
}

export function sniff(b: Uint8Array): SourceFormat {
  const tag = ascii(b, 0, 4);
  if (tag === "RIFF" && b.length >= 12) return readWav(b);
  if (tag === "FORM" && (ascii(b, 8, 4) === "AIFF" || ascii(b, 8, 4) === "AIFC")) return readAiff(b);
  if (tag === "fLaC") return readFlac(b);
  if (tag === "OggS") return readOgg(b);
  return readMp3(b) ?? { container: "unknown" };
}

// What the module plays as it is: mono 16-bit integer PCM at 48 kHz or less.
export function inModuleForm(f: SourceFormat): boolean {
  return f.container === "WAV" && !!f.hasData && f.formatTag === 1 && f.channels === 1 && f.bits === 16 && (f.sampleRate ?? 0) <= maxModuleRate;
}

// A RIFF file this page cannot make sense of goes to the service as it is, which names the fault.
export function sendAsIs(f: SourceFormat): boolean {
  if (f.container !== "WAV") return false;
  if (inModuleForm(f)) return true;
  return f.formatTag === undefined || !f.hasData || !f.channels || !f.sampleRate;
}

function rateText(hz: number): string {
  const k = hz / 1000;
  return `${Number.isInteger(k) ? k : Number(k.toFixed(1))} kHz`;
}

function channelText(n: number): string {
  return n === 1 ? "mono" : n === 2 ? "stereo" : `${n}-channel`;
}

export function describeFormat(f: SourceFormat): string {
  const parts: string[] = [];
  if (f.bits) parts.push(f.float ? `${f.bits}-bit float` : `${f.bits}-bit`);
  else if (f.container !== "WAV" && f.container !== "unknown") parts.push(f.container);
  if (f.channels) parts.push(channelText(f.channels));
  if (f.sampleRate) parts.push(rateText(f.sampleRate));
  return parts.join(" ");
}

// What a conversion did, or nothing when the sound came out in the form it went in (a file
// only moved from another container, or re-encoded as it was).
export function conversionNote(original: string, from: SourceFormat, toRate: number): string | undefined {
  if (from.bits === 16 && !from.float && from.channels === 1 && from.sampleRate === toRate) return undefined;
  const what = describeFormat(from);
  return `${original}: converted ${what ? `from ${what} ` : ""}to 16-bit mono ${rateText(toRate)}`;
}

// The channels' mean, sample by sample.
export function mixToMono(channels: Float32Array[]): Float32Array {
  if (channels.length === 1) return channels[0];
  const n = Math.min(...channels.map((c) => c.length));
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    let sum = 0;
    for (const c of channels) sum += c[i];
    out[i] = sum / channels.length;
  }
  return out;
}

// A canonical 44-byte-header 16-bit mono PCM WAV of the samples (held to -1..1).
export function encodeWav16Mono(samples: Float32Array, sampleRate: number): Uint8Array {
  const bytes = new Uint8Array(44 + samples.length * 2);
  const v = new DataView(bytes.buffer);
  const put = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) bytes[at + i] = s.charCodeAt(i);
  };
  put(0, "RIFF");
  v.setUint32(4, 36 + samples.length * 2, true);
  put(8, "WAVE");
  put(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, sampleRate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  put(36, "data");
  v.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) {
    const x = Math.max(-1, Math.min(1, samples[i]));
    v.setInt16(44 + i * 2, Math.round(x < 0 ? x * 32768 : x * 32767), true);
  }
  return bytes;
}

export function baseName(fileName: string): string {
  const dot = fileName.lastIndexOf(".");
  return dot > 0 ? fileName.slice(0, dot) : fileName;
}

export function toBase64(bytes: Uint8Array): string {
  let s = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) s += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(s);
}

export function fromBase64(text: string): Uint8Array {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

// The sound of a 16-bit mono PCM WAV file and its rate; null for any other form.
export function readPcm16Mono(b: Uint8Array): { samples: Int16Array; rate: number } | null {
  if (ascii(b, 0, 4) !== "RIFF" || b.length < 12) return null;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let at = 12;
  let rate = 0;
  let ok = false;
  while (at + 8 <= b.length) {
    const id = ascii(b, at, 4);
    const size = v.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt " && !ok && body + 16 <= b.length) {
      ok = v.getUint16(body, true) === 1 && v.getUint16(body + 2, true) === 1 && v.getUint16(body + 14, true) === 16;
      rate = v.getUint32(body + 4, true);
      if (!ok) return null;
    } else if (id === "data") {
      if (!ok) return null;
      const n = Math.floor(Math.min(size, b.length - body) / 2);
      const samples = new Int16Array(n);
      for (let i = 0; i < n; i++) samples[i] = v.getInt16(body + i * 2, true);
      return { samples, rate };
    }
    at = body + size + (size & 1);
  }
  return null;
}

// A canonical 16-bit mono PCM WAV of samples already in 16-bit steps.
export function encodeWavInt16(samples: Int16Array, sampleRate: number): Uint8Array {
  const bytes = encodeWav16Mono(new Float32Array(0), sampleRate);
  const out = new Uint8Array(44 + samples.length * 2);
  out.set(bytes.subarray(0, 44));
  const v = new DataView(out.buffer);
  v.setUint32(4, 36 + samples.length * 2, true);
  v.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) v.setInt16(44 + i * 2, samples[i], true);
  return out;
}
