// Files dropped on the page, folders included: a dropped folder gives every audio file in it and
// in its subfolders. The entry types are the browser's (webkitGetAsEntry), as far as they are used.

export interface FileEntryLike {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
  file?(ok: (f: File) => void, fail?: (e: unknown) => void): void;
  createReader?(): { readEntries(ok: (entries: FileEntryLike[]) => void, fail?: (e: unknown) => void): void };
}

export const audioExtensions = [".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".mp3", ".ogg", ".oga"];

export function isAudioName(name: string): boolean {
  const lower = name.toLowerCase();
  return audioExtensions.some((e) => lower.endsWith(e));
}

export interface Dropped {
  files: File[];
  // Files dropped beside the folders, not in them.
  loose: number;
  // Names of the folders dropped (not their subfolders); empty for a drop of files only.
  folders: string[];
  // Files in the folders that are not audio.
  skipped: number;
}

function fileOf(entry: FileEntryLike): Promise<File> {
  return new Promise((ok, fail) => entry.file!(ok, fail));
}

// A folder's entries come in pieces: read until an empty piece.
async function entriesOf(entry: FileEntryLike): Promise<FileEntryLike[]> {
  const reader = entry.createReader!();
  const all: FileEntryLike[] = [];
  for (;;) {
    const piece = await new Promise<FileEntryLike[]>((ok, fail) => reader.readEntries(ok, fail));
    if (piece.length === 0) return all;
    all.push(...piece);
  }
}

const byName = (a: FileEntryLike, b: FileEntryLike) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

// Files of a folder tree in name order, folder by folder. Hidden files and folders (a leading
// dot: ".DS_Store", "._kick.wav" resource forks) are not the user's sounds and are passed over.
async function walk(dir: FileEntryLike, out: Dropped): Promise<void> {
  const entries = (await entriesOf(dir)).filter((e) => !e.name.startsWith(".")).sort(byName);
  for (const e of entries) {
    if (e.isDirectory) await walk(e, out);
    else if (e.isFile && isAudioName(e.name)) out.files.push(await fileOf(e));
    else if (e.isFile) out.skipped++;
  }
}

// `entries` are taken from the drop while its event runs (the browser empties the list after);
// `files` is the drop's plain file list, used where no entry is known.
export async function readDropped(entries: (FileEntryLike | null)[], files: File[]): Promise<Dropped> {
  const out: Dropped = { files: [], loose: 0, folders: [], skipped: 0 };
  if (!entries.some((e) => e?.isDirectory)) return { ...out, files, loose: files.length };
  for (const [i, e] of entries.entries()) {
    if (e?.isDirectory) {
      out.folders.push(e.name);
      await walk(e, out);
    } else {
      const f = e?.isFile ? await fileOf(e) : files[i];
      if (!f) continue;
      out.files.push(f);
      out.loose++;
    }
  }
  return out;
}

// A drop with folders in it is imported as one batch, told as one notice.
export interface DropBatch {
  label: string;
  skipped: number;
}

// What the one notice of a drop with folders calls it.
export function droppedLabel(folders: string[], looseFiles: number): string {
  const named = folders.length === 1 ? `Folder "${folders[0]}"` : `${folders.length} folders`;
  return looseFiles === 0 ? named : `${named} and ${looseFiles} ${looseFiles === 1 ? "file" : "files"}`;
}
