import { useEffect, useRef } from "react";
import { drawPreview, previewHeight, previewWidth } from "./waveform";

export default function Waveform({ preview, label }: { preview: number[] | undefined; label: string }) {
  const ref = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    const ctx = ref.current?.getContext("2d");
    if (ctx) drawPreview(ctx, preview);
  }, [preview]);
  return (
    <canvas
      ref={ref}
      width={previewWidth}
      height={previewHeight}
      aria-label={`Waveform of ${label}`}
      style={{ display: "block", width: previewWidth, height: previewHeight }}
    />
  );
}
