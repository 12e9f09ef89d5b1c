// Plays one sample at a time through the Web Audio API.
import type { Player } from "../state/session";
import { fromBase64 } from "./wav";

export class WebAudioPlayer implements Player {
  private ctx: AudioContext | null = null;
  private source: AudioBufferSourceNode | null = null;
  private generation = 0;

  play(_fileName: string, base64Wav: string, ended: () => void, failed: (why: string) => void) {
    this.stop();
    const mine = ++this.generation;
    try {
      this.ctx ??= new AudioContext();
    } catch {
      failed("this browser cannot play sound");
      return;
    }
    const ctx = this.ctx;
    void ctx.resume().catch(() => undefined);
    ctx.decodeAudioData(fromBase64(base64Wav).buffer as ArrayBuffer).then(
      (buffer) => {
        if (mine !== this.generation) return;
        const source = ctx.createBufferSource();
        source.buffer = buffer;
        source.connect(ctx.destination);
        source.onended = () => {
          if (this.source === source) {
            this.source = null;
            ended();
          }
        };
        this.source = source;
        source.start();
      },
      () => {
        if (mine === this.generation) failed("the sample could not be decoded");
      },
    );
  }

  stop() {
    this.generation++;
    const s = this.source;
    this.source = null;
    if (s) {
      s.onended = null;
      try {
        s.stop();
      } catch {
        // never started
      }
    }
  }
}
