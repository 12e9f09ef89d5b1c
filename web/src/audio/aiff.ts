// AIFF and AIFF-C read by the page itself: the browser decodes neither. Uncompressed PCM only
// (big- and little-endian integers of 1 to 32 bits, and 32- or 64-bit floats), any channel count.

export interface AiffAudio {
  channels: Float32Array<ArrayBuffer>[];
  sampleRate: number;
  bits: number;
  float: boolean;
}

function ascii(b: Uint8Array, at: number, n: number): string {
  let s = "";
  for (let i = 0; i < n && at + i < b.length; i++) s += String.fromCharCode(b[at + i]);
  return s;
}

// The 80-bit extended float of a COMM chunk's rate.
export function extended80(v: DataView, at: number): number {
  const exp = v.getUint16(at) & 0x7fff;
  const hi = v.getUint32(at + 2);
  const lo = v.getUint32(at + 6);
  if (exp === 0 && hi === 0 && lo === 0) return 0;
  const x = (hi * 2 ** 32 + lo) * 2 ** (exp - 16383 - 63);
  return v.getUint8(at) & 0x80 ? -x : x;
}

interface Encoding {
  little: boolean;
  float: boolean;
  unsigned: boolean; // 8-bit offset binary ("raw ")
  bytes?: number; // fixed by the type; otherwise from the sample size
}

// AIFF-C compression types that are plain samples.
const encodings: Record<string, Encoding> = {
  NONE: { little: false, float: false, unsigned: false },
  twos: { little: false, float: false, unsigned: false },
  sowt: { little: true, float: false, unsigned: false },
  "raw ": { little: false, float: false, unsigned: true, bytes: 1 },
  in24: { little: false, float: false, unsigned: false, bytes: 3 },
  "42ni": { little: true, float: false, unsigned: false, bytes: 3 },
  in32: { little: false, float: false, unsigned: false, bytes: 4 },
  "23ni": { little: true, float: false, unsigned: false, bytes: 4 },
  fl32: { little: false, float: true, unsigned: false, bytes: 4 },
  FL32: { little: false, float: true, unsigned: false, bytes: 4 },
  fl64: { little: false, float: true, unsigned: false, bytes: 8 },
  FL64: { little: false, float: true, unsigned: false, bytes: 8 },
};

export class AiffError extends Error {}

// Samples are scaled as the WAV encoder scales back (negative by 2^(n-1), positive by
// 2^(n-1) - 1), so that 16-bit samples come through unchanged.
export function readAiffAudio(b: Uint8Array): AiffAudio {
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  if (b.length < 12 || ascii(b, 0, 4) !== "FORM") throw new AiffError("not an AIFF file");
  const form = ascii(b, 8, 4);
  if (form !== "AIFF" && form !== "AIFC") throw new AiffError("not an AIFF file");
  let comm: { channels: number; frames: number; bits: number; rate: number; type: string } | null = null;
  let sound: { at: number; end: number } | null = null;
  let at = 12;
  while (at + 8 <= b.length) {
    const id = ascii(b, at, 4);
    const size = v.getUint32(at + 4);
    const body = at + 8;
    const end = Math.min(b.length, body + size);
    if (id === "COMM" && !comm) {
      if (end - body < 18) throw new AiffError("its COMM chunk is too short");
      let type = "NONE";
      if (form === "AIFC") {
        if (end - body < 22) throw new AiffError("its COMM chunk is too short");
        type = ascii(b, body + 18, 4);
      }
      comm = { channels: v.getUint16(body), frames: v.getUint32(body + 2), bits: v.getUint16(body + 6), rate: extended80(v, body + 8), type };
    } else if (id === "SSND" && !sound) {
      if (end - body < 8) throw new AiffError("its SSND chunk is too short");
      sound = { at: Math.min(end, body + 8 + v.getUint32(body)), end };
    }
    at = body + size + (size & 1);
  }
  if (!comm) throw new AiffError("it has no COMM chunk");
  const enc = encodings[comm.type];
  if (!enc) throw new AiffError(`its compression "${comm.type.trim()}" is not supported`);
  if (comm.channels < 1) throw new AiffError("it has no channels");
  if (!(comm.rate >= 1 && comm.rate <= 1_000_000)) throw new AiffError(`its sample rate ${comm.rate} cannot be played`);
  const bits = enc.float ? (enc.bytes ?? 4) * 8 : comm.bits;
  if (!enc.float && (bits < 1 || bits > 32)) throw new AiffError(`its sample size of ${bits} bits is not supported`);
  const bytes = enc.bytes ?? Math.ceil(bits / 8);
  if (!sound) throw new AiffError("it has no sound data");
  const frameBytes = bytes * comm.channels;
  const frames = Math.min(comm.frames, Math.floor((sound.end - sound.at) / frameBytes));
  if (frames <= 0) throw new AiffError("it has no sound data");

  const channels = Array.from({ length: comm.channels }, () => new Float32Array(frames));
  // Samples sit left-justified in their bytes: read the whole container as one integer.
  const width = bytes * 8;
  const neg = 2 ** (width - 1);
  const pos = neg - 1;
  const read = (p: number): number => {
    if (enc.float) return bytes === 8 ? v.getFloat64(p, enc.little) : v.getFloat32(p, enc.little);
    switch (bytes) {
      case 1:
        return enc.unsigned ? v.getUint8(p) - 128 : v.getInt8(p);
      case 2:
        return v.getInt16(p, enc.little);
      case 3: {
        const u = enc.little ? b[p] | (b[p + 1] << 8) | (b[p + 2] << 16) : (b[p] << 16) | (b[p + 1] << 8) | b[p + 2];
        return u & 0x800000 ? u - 0x1000000 : u;
      }
      default:
        return v.getInt32(p, enc.little);
    }
  };
  let p = sound.at;
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < comm.channels; c++, p += bytes) {
      const x = read(p);
      channels[c][i] = enc.float ? x : x < 0 ? x / neg : x / pos;
    }
  }
  return { channels, sampleRate: comm.rate, bits, float: enc.float };
}
