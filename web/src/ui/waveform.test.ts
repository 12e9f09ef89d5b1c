import { expect, test } from "vitest";
import { drawPreview, previewLines } from "./waveform";

test("line geometry: x = 2i, centred on 20, h = v x 40 / 255, nothing for 0", () => {
  const preview = new Array(100).fill(0);
  preview[0] = 255;
  preview[1] = 51;
  preview[99] = 1;
  expect(previewLines(preview)).toEqual([
    { x: 0, y0: 0, y1: 40 },
    { x: 2, y0: 16, y1: 24 },
    { x: 198, y0: 20 - 20 / 255, y1: 20 + 20 / 255 },
  ]);
  expect(previewLines(undefined)).toEqual([]);
});

test("drawing fills the background and strokes each line 2 px wide in blue", () => {
  const calls: string[] = [];
  const ctx = {
    fillStyle: "",
    strokeStyle: "",
    lineWidth: 0,
    fillRect: (...a: number[]) => calls.push(`fill ${ctx.fillStyle} ${a.join(",")}`),
    beginPath: () => calls.push("begin"),
    moveTo: (x: number, y: number) => calls.push(`move ${x},${y}`),
    lineTo: (x: number, y: number) => calls.push(`line ${x},${y}`),
    stroke: () => calls.push(`stroke ${ctx.strokeStyle} ${ctx.lineWidth}`),
  };
  const preview = new Array(100).fill(0);
  preview[10] = 255;
  drawPreview(ctx, preview);
  expect(calls).toEqual(["fill #f0f0f0 0,0,240,40", "begin", "move 20,0", "line 20,40", "stroke #1976d2 2"]);
});
