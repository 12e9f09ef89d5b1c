// The wave list's preview: 100 loudness values drawn as 2 px lines on a 240 x 40 canvas.
export const previewWidth = 240;
export const previewHeight = 40;
export const previewBackground = "#f0f0f0";
export const previewColour = "#1976d2";

export interface PreviewLine {
  x: number;
  y0: number;
  y1: number;
}

export function previewLines(preview: readonly number[] | undefined): PreviewLine[] {
  const lines: PreviewLine[] = [];
  if (!preview) return lines;
  for (let i = 0; i < Math.min(100, preview.length); i++) {
    const h = (preview[i] * previewHeight) / 255;
    if (h > 0) lines.push({ x: 2 * i, y0: 20 - h / 2, y1: 20 + h / 2 });
  }
  return lines;
}

type Ctx2D = Pick<
  CanvasRenderingContext2D,
  "fillStyle" | "strokeStyle" | "lineWidth" | "fillRect" | "beginPath" | "moveTo" | "lineTo" | "stroke"
>;

export function drawPreview(ctx: Ctx2D, preview: readonly number[] | undefined): void {
  ctx.fillStyle = previewBackground;
  ctx.fillRect(0, 0, previewWidth, previewHeight);
  ctx.strokeStyle = previewColour;
  ctx.lineWidth = 2;
  for (const l of previewLines(preview)) {
    ctx.beginPath();
    ctx.moveTo(l.x, l.y0);
    ctx.lineTo(l.x, l.y1);
    ctx.stroke();
  }
}
