import { applyRealtimeEvent, captionPlainText, createCaptionState, type RealtimeCaptionState, type RealtimeEvent, type RealtimeSessionClient } from '../../shared/realtime';
import type { TextKey } from '../../shared/i18n';
import { noTextMessageKey, type CrashSignal, type FinaliseReason } from './sessionRules';
import { joinCaptionLines, stripTrailingPunctuation } from './textAssembly';

export const FINALISE_POLL_MS = 80;

// What one dictation take learned of its session, and the text it makes of the session's events.
export class Take {
  cpuForcedDegraded = false;
  strip = false;
  // A toggle press asked for the stop while the session still opened.
  stopAsked = false;
  private captions: RealtimeCaptionState = createCaptionState();
  // The kernel sends frame-synchronous partials: they are shown and typed as they come.
  private frameSync = false;
  // How the session's socket ended, once it has.
  private closed: 'clean' | 'abnormal' | null = null;
  // Ends a wait for the session's end early, when something happened.
  private wake: (() => void) | null = null;

  // `crashSignal` reads the kernel's crash signal: whether it fell back to the processor, and when
  // it last crashed.
  constructor(
    private readonly startedAt: number,
    private readonly crashSignal: () => Promise<unknown> = async () => null,
  ) {
    this.crashSignal().then(
      (signal) => void (this.cpuForcedDegraded = (signal as CrashSignal | null)?.cpuForcedDegraded === true),
      () => undefined,
    );
  }

  // Why the take heard nothing: the kernel crashed during it, or nothing was said.
  async noTextKey(): Promise<TextKey> {
    try {
      return noTextMessageKey((await this.crashSignal()) as CrashSignal | null, this.startedAt);
    } catch {
      return 'bubble.noText';
    }
  }

  get typesPartials(): boolean {
    return this.frameSync;
  }

  // The take's text and words once `event` is applied.
  heard(event: RealtimeEvent): { text: string; words: string[] } {
    if (event.type === 'session.capabilities') this.frameSync = (event as { capabilities?: { frame_sync_partials?: unknown } }).capabilities?.frame_sync_partials === true;
    if (event.type === 'session.closed') this.closed = 'clean';
    this.captions = applyRealtimeEvent(this.captions, event);
    const text = joinCaptionLines(this.lineTexts(this.frameSync));
    return { text: this.strip ? stripTrailingPunctuation(text) : text, words: captionPlainText(this.captions).split(/\s+/).filter(Boolean) };
  }

  // The finals, else every line, else what the bubble shows.
  finalText(shown: string): string {
    const finals = joinCaptionLines(this.lineTexts(false)).trim();
    return finals || joinCaptionLines(this.lineTexts(true)).trim() || shown.trim();
  }

  // The texts of the lines evicted from a long caption (all final) and of the current lines,
  // partial ones only when `partials`.
  private lineTexts(partials: boolean): string[] {
    const current = this.captions.captionLines.filter((l) => partials || l.isFinal);
    return [...this.captions.evictedCaptionLines, ...current].map((l) => l.text);
  }

  nudge(): void {
    this.wake?.();
  }

  // Closes the session and waits for its last text until its socket goes, the take is `aborted`,
  // or `limitMs` passes; the socket is let go at the end.
  async finish(client: RealtimeSessionClient | null, aborted: () => boolean, now: () => number, limitMs: number): Promise<FinaliseReason> {
    try {
      client?.sendSessionClose();
    } catch {
      this.closed ??= 'abnormal';
    }
    if (!client) this.closed ??= 'abnormal';
    const deadline = now() + limitMs;
    try {
      for (;;) {
        if (aborted()) return 'aborted';
        const state = client?.getState();
        if (this.closed || state === 'closed' || state === 'error') return state !== 'error' && this.closed === 'clean' ? 'closed-clean' : 'closed-abnormal';
        if (now() >= deadline) return 'timeout';
        await new Promise<void>((resolve) => {
          const timer = setTimeout(done, FINALISE_POLL_MS);
          function done() {
            clearTimeout(timer);
            resolve();
          }
          this.wake = done;
        });
        this.wake = null;
      }
    } finally {
      this.wake = null;
      client?.disconnect();
    }
  }
}
