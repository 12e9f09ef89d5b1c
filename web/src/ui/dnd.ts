// A wave row's drag carries its full file name under the page's own type, so that nothing
// dragged from elsewhere is taken for a wave.
export const waveDragType = "application/x-quillon-wave";

export function draggedWave(dt: DataTransfer | null): string | null {
  if (!dt || !Array.from(dt.types).includes(waveDragType)) return null;
  const name = dt.getData(waveDragType);
  return name === "" ? null : name;
}

export function carriesWave(dt: DataTransfer | null): boolean {
  return !!dt && Array.from(dt.types).includes(waveDragType);
}

export function carriesFiles(dt: DataTransfer | null): boolean {
  return !!dt && Array.from(dt.types).includes("Files");
}
