// Sound files built field by field for the audio tests.

// An AIFF or AIFF-C file built field by field. `raw` holds the sample bytes as stored.
export function aiffFile(opts: { form?: "AIFF" | "AIFC"; type?: string; channels: number; bits: number; rate?: number; frames: number; raw: number[]; before?: number[] }): Uint8Array {
  const form = opts.form ?? "AIFF";
  const commSize = form === "AIFC" ? 18 + 4 + 2 : 18;
  const chunks: number[] = [];
  const u32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
  const u16 = (n: number) => [(n >>> 8) & 255, n & 255];
  const id = (s: string) => Array.from(s, (c) => c.charCodeAt(0));
  if (form === "AIFC") chunks.push(...id("FVER"), ...u32(4), ...u32(0xa2805140));
  // An odd-sized chunk before COMM: its pad byte must be skipped.
  if (opts.before) chunks.push(...id("NAME"), ...u32(opts.before.length), ...opts.before, ...(opts.before.length & 1 ? [0] : []));
  // The rate as an 80-bit extended float.
  const rate = opts.rate ?? 44100;
  const exp = Math.floor(Math.log2(rate));
  const mant = rate / 2 ** exp; // 1 <= mant < 2
  const hi = Math.floor(mant * 2 ** 31);
  const ext = [...u16(16383 + exp), ...u32(hi), ...u32(0)];
  chunks.push(...id("COMM"), ...u32(commSize), ...u16(opts.channels), ...u32(opts.frames), ...u16(opts.bits), ...ext);
  if (form === "AIFC") chunks.push(...id(opts.type ?? "NONE"), 0, 0);
  chunks.push(...id("SSND"), ...u32(8 + opts.raw.length), ...u32(0), ...u32(0), ...opts.raw, ...(opts.raw.length & 1 ? [0] : []));
  return new Uint8Array([...id("FORM"), ...u32(4 + chunks.length), ...id(form), ...chunks]);
}
