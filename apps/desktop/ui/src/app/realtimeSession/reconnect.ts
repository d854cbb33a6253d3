import type { RealtimeSessionClient } from '../../shared/realtime';
import { attemptsUsed, type SessionAction, type SessionPhase } from './sessionPhase';

export const RECONNECT_DELAYS_MS = [1_000, 2_000, 4_000] as const;

export interface ReconnectHost {
  phase: () => SessionPhase;
  dispatch: (action: SessionAction) => void;
  // The session this reconnect belongs to has ended, or is ending.
  ended: () => boolean;
  // Lets the lost connection go and opens a new one.
  open: () => Promise<RealtimeSessionClient>;
  adopt: (client: RealtimeSessionClient) => void;
  onAttempt: (attempt: number, max: number) => void;
  onGiveUp: (attempts: number, lastError: string | null) => void;
}

// Reconnects a lost session after 1, 2 and 4 s; the session machine counts the attempts since the
// last event, and a fourth loss in a row gives up with the last attempt's error.
export class Reconnector {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastError: string | null = null;

  get pending(): boolean {
    return this.timer !== null;
  }

  reset(): void {
    this.cancel();
    this.lastError = null;
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  schedule(host: ReconnectHost): void {
    if (this.timer || host.phase().kind === 'stopping') return;
    const max = RECONNECT_DELAYS_MS.length;
    if (attemptsUsed(host.phase()) >= max) return host.onGiveUp(attemptsUsed(host.phase()), this.lastError);
    host.dispatch('lost');
    const attempt = attemptsUsed(host.phase());
    host.onAttempt(attempt, max);
    this.timer = setTimeout(() => {
      void (async () => {
        try {
          const next = await host.open();
          this.timer = null;
          if (host.ended()) return next.disconnect();
          host.adopt(next);
          host.dispatch('restored');
        } catch (error) {
          this.timer = null;
          if (host.ended()) return;
          this.lastError = error instanceof Error ? error.message : String(error);
          this.schedule(host);
        }
      })();
    }, RECONNECT_DELAYS_MS[attempt - 1]);
  }
}
