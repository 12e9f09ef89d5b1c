import { expect, test } from "vitest";
import { type FileEntryLike, droppedLabel, readDropped } from "./folder";

// A folder tree as the browser hands it over; each folder's entries come in pieces of two, in a
// scrambled order, so that reading stops only at an empty piece and sorting is the page's own.
type Tree = { [name: string]: Tree | string };
function entry(name: string, node: Tree | string): FileEntryLike {
  if (typeof node === "string") {
    return { isFile: true, isDirectory: false, name, file: (ok) => ok(new File([node], name)) };
  }
  const children = Object.entries(node).reverse().map(([n, c]) => entry(n, c));
  return {
    isFile: false,
    isDirectory: true,
    name,
    createReader() {
      let at = 0;
      return {
        readEntries(ok) {
          const piece = children.slice(at, at + 2);
          at += 2;
          setTimeout(() => ok(piece), 0);
        },
      };
    },
  };
}

const names = (files: File[]) => files.map((f) => f.name);

test("a dropped folder gives every audio file in it and its subfolders, and counts the rest", async () => {
  const drums = entry("Drums", {
    "kick.wav": "k",
    "notes.txt": "n",
    ".DS_Store": "x",
    "._kick.wav": "fork",
    Snares: { "snare.AIFF": "s", "rim.flac": "r", Deeper: { "crash.mp3": "c", "cover.jpg": "j" } },
    ".hidden": { "secret.wav": "h" },
    "hat.ogg": "h",
  });
  const d = await readDropped([drums], []);
  // Name order, byte by byte, each subfolder where its name falls.
  expect(names(d.files)).toEqual(["crash.mp3", "rim.flac", "snare.AIFF", "hat.ogg", "kick.wav"]);
  expect(d).toMatchObject({ folders: ["Drums"], skipped: 2, loose: 0 });
  expect(droppedLabel(d.folders, d.loose)).toBe('Folder "Drums"');
});

test("files dropped beside a folder are taken as they are; a drop of files only is unchanged", async () => {
  const loose = new File(["a"], "loose.txt");
  const d = await readDropped([entry("A", { "a.wav": "a" }), entry("b.wav", "b"), null], [new File([], "x"), new File([], "y"), loose]);
  expect(names(d.files)).toEqual(["a.wav", "b.wav", "loose.txt"]);
  expect(droppedLabel(d.folders, d.loose)).toBe('Folder "A" and 2 files');
  const plain = [new File(["1"], "one.wav"), new File(["2"], "two.txt")];
  const p = await readDropped([entry("one.wav", "1"), entry("two.txt", "2")], plain);
  expect(p.files).toBe(plain);
  expect(p.folders).toEqual([]);
  expect(droppedLabel(["A", "B"], 0)).toBe("2 folders");
});
