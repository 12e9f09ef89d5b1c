// Sample edits computed in the page: trim, normalise, gain and fade-out on mono sound held in
// 16-bit units (full scale 32768), then quantised once to 16-bit PCM with TPDF dither.

export interface Edits {
  trim: boolean;
  normalise: boolean;
  gainDb: number;
  fadeOutMs: number;
}

export const noEdits: Edits = { trim: false, normalise: false, gainDb: 0, fadeOutMs: 0 };

export const trimThresholdDb = -60;
// Kept before the first and after the last sound above the threshold, so that an attack or a
// tail is not cut at its first sample.
export const trimKeepMs = 5;
export const normalisePeakDb = -0.3;
export const maxGainDb = 24;
export const maxFadeOutMs = 10_000;

const fullScale = 32768;

export function dbToRatio(db: number): number {
  return 10 ** (db / 20);
}

// The peak a normalised sample reaches, in whole 16-bit steps: -0.3 dBFS is 31656.
export const normalisePeak = Math.round(fullScale * dbToRatio(normalisePeakDb));

export function editsChangeNothing(e: Edits): boolean {
  return !e.trim && !e.normalise && e.gainDb === 0 && e.fadeOutMs <= 0;
}

// The first and one past the last index to keep: from `keep` samples before the first sample above
// the threshold to `keep` after the last. A sample with nothing above it is kept whole.
export function trimBounds(samples: ArrayLike<number>, rate: number): [number, number] {
  const threshold = fullScale * dbToRatio(trimThresholdDb);
  const n = samples.length;
  let first = -1;
  for (let i = 0; i < n; i++) {
    if (Math.abs(samples[i]) > threshold) {
      first = i;
      break;
    }
  }
  if (first < 0) return [0, n];
  let last = first;
  for (let i = n - 1; i > first; i--) {
    if (Math.abs(samples[i]) > threshold) {
      last = i;
      break;
    }
  }
  const keep = Math.round((rate * trimKeepMs) / 1000);
  return [Math.max(0, first - keep), Math.min(n, last + 1 + keep)];
}

export function peakOf(samples: ArrayLike<number>): number {
  let peak = 0;
  for (let i = 0; i < samples.length; i++) peak = Math.max(peak, Math.abs(samples[i]));
  return peak;
}

// A small seeded generator (mulberry32): the same sample and edits give the same bytes.
export function seededRandom(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// How far from a 16-bit step a value may lie and still count as on it: single-precision sound
// read from 16-bit files lies within a thousandth of its step, while a 24-bit file's finer
// values lie at least 1/256 of a step from it.
export const onStep = 1 / 512;

// A decoded sample (-1..1) in 16-bit steps, scaled as the file it came from was: by 32768 when
// that lands on steps (a 16-bit file read by the browser), else as the WAV encoder scales back.
export function toSteps(x: number): number {
  const a = x * 32768;
  return Math.abs(a - Math.round(a)) <= onStep || x < 0 ? a : x * 32767;
}

// One value to a 16-bit step. A value already on a step stays exactly (silence stays silence, an
// unedited sample keeps its bytes); any other gets triangular dither of one step either side
// before rounding, so that the error is noise rather than distortion following the signal. The
// result is at most one step from plain rounding, and held to -limit-1 .. limit (or +-limit).
export function quantise(x: number, random: () => number, limit = 32767, symmetric = false): number {
  const low = symmetric ? -limit : -limit - 1;
  const r = Math.round(x);
  let out = r;
  if (Math.abs(x - r) > onStep) out = Math.round(x + random() - random());
  return Math.min(limit, Math.max(low, out));
}

export interface EditResult {
  samples: Int16Array;
  // Samples held at full scale because the gain took them past it.
  clipped: number;
  // Where the kept part began and ended in the source (trim).
  from: number;
  to: number;
}

// The edits in the order they make sense: trim the silence, normalise what is left to its peak,
// apply the gain on top, and fade the end out last, so that the fade ends in silence.
export function applyEdits(source: ArrayLike<number>, rate: number, e: Edits, seed = 1): EditResult {
  const [from, to] = e.trim ? trimBounds(source, rate) : [0, source.length];
  const n = to - from;
  const work = new Float64Array(n);
  for (let i = 0; i < n; i++) work[i] = source[from + i];

  let scale = dbToRatio(e.gainDb);
  const peak = peakOf(work);
  if (e.normalise && peak > 0) scale *= normalisePeak / peak;
  if (scale !== 1) for (let i = 0; i < n; i++) work[i] *= scale;

  const fade = Math.min(n, Math.round((rate * Math.max(0, e.fadeOutMs)) / 1000));
  for (let j = 0; j < fade; j++) work[n - fade + j] *= (fade - 1 - j) / fade;

  // A normalised sample (without extra gain) must not pass its target through the dither.
  const limit = e.normalise && e.gainDb === 0 ? normalisePeak : 32767;
  const random = seededRandom(seed);
  const out = new Int16Array(n);
  let clipped = 0;
  for (let i = 0; i < n; i++) {
    const x = work[i];
    if (x > 32767.5 || x < -32768.5) clipped++;
    out[i] = quantise(x, random, limit, limit !== 32767);
  }
  return { samples: out, clipped, from, to };
}

// Loudest sample in dBFS (-Infinity for silence).
export function peakDb(samples: ArrayLike<number>): number {
  const p = peakOf(samples);
  return p === 0 ? -Infinity : 20 * Math.log10(p / fullScale);
}

// Per column the loudest sample, 0..1: the dialog's before and after pictures.
export function envelope(samples: ArrayLike<number>, columns: number): number[] {
  const out = new Array<number>(columns).fill(0);
  const n = samples.length;
  if (n === 0) return out;
  for (let c = 0; c < columns; c++) {
    const a = Math.floor((c * n) / columns);
    const b = Math.max(a + 1, Math.floor(((c + 1) * n) / columns));
    let m = 0;
    for (let i = a; i < b && i < n; i++) m = Math.max(m, Math.abs(samples[i]));
    out[c] = Math.min(1, m / fullScale);
  }
  return out;
}
