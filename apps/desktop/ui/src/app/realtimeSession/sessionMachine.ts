import { claimCaptureOwnership, releaseCaptureOwnership, type CaptureOwner, type CaptureOwnership } from '../../shared/capture';
import type { RealtimeSessionClient } from '../../shared/realtime';
import { attemptsUsed, sessionReducer, type SessionAction, type SessionPhase } from './sessionPhase';

export interface ReconnectHost {
  // The wait before each attempt; their count is the number of attempts.
  delays: readonly number[];
  // Opens the new socket once the lost one is let go.
  open: () => Promise<RealtimeSessionClient>;
  adopted: () => void;
  onAttempt: (attempt: number, max: number) => void;
  onGiveUp: (attempts: number, lastError: unknown) => void;
}

// The realtime session of one page over the shared phase machine, as live captions and dictation
// both run it: the claim on audio capture, the generation that tells the late steps of an ended
// session from the current one's, the socket audio goes to, and the reconnect of a lost socket.
export class SessionMachine {
  phase: SessionPhase = { kind: 'idle' };
  generation = 0;
  client: RealtimeSessionClient | null = null;
  private token: CaptureOwnership | null = null;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private lastError: unknown = null;

  constructor(
    private readonly owner: CaptureOwner,
    private readonly changed: (phase: SessionPhase) => void = () => undefined,
  ) {}

  dispatch(action: SessionAction): void {
    this.phase = sessionReducer(this.phase, action);
    this.changed(this.phase);
  }

  // A new session begins: whatever an older one still does no longer counts.
  begin(): number {
    this.cancelReconnect();
    this.lastError = null;
    this.dispatch('start');
    return ++this.generation;
  }

  // Ends the session at once, from wherever it is.
  end(): void {
    if (this.phase.kind === 'idle') return;
    this.dispatch('stop');
    this.dispatch('stopped');
  }

  current = (gen: number): boolean => gen === this.generation;

  // The current session's late steps stop counting; its generation, for those that still may.
  retire(): number {
    return this.generation++;
  }

  // False while the other feature captures.
  claim(): boolean {
    this.token ??= claimCaptureOwnership(this.owner);
    return this.token !== null;
  }

  release(): void {
    releaseCaptureOwnership(this.token);
    this.token = null;
  }

  // Sends a frame to the socket; what the socket threw when it refused it.
  send(frame: Int16Array): { failed: unknown } | null {
    try {
      this.client?.sendAudioFrame(frame);
      return null;
    } catch (error) {
      return { failed: error };
    }
  }

  // The socket leaves the machine, and no reconnect replaces it.
  detach(): RealtimeSessionClient | null {
    this.cancelReconnect();
    const client = this.client;
    this.client = null;
    return client;
  }

  hangUp(reason?: string, waitMs = 0): Promise<void> {
    const client = this.detach();
    return client ? hangUp(client, reason, waitMs) : Promise.resolve();
  }

  // Reconnects a lost socket after each of the host's delays. The phase counts the attempts since
  // the last event; one more loss after the last attempt gives up with that attempt's error.
  reconnect(host: ReconnectHost): void {
    if (this.reconnectTimer || this.phase.kind === 'stopping') return;
    const max = host.delays.length;
    if (attemptsUsed(this.phase) >= max) return host.onGiveUp(attemptsUsed(this.phase), this.lastError);
    this.dispatch('lost');
    const attempt = attemptsUsed(this.phase);
    host.onAttempt(attempt, max);
    const gen = this.generation;
    const ended = () => !this.current(gen) || this.phase.kind === 'stopping';
    this.reconnectTimer = setTimeout(() => {
      void (async () => {
        try {
          this.client?.disconnect();
          this.client = null;
          const next = await host.open();
          // An ended session's timer is gone already, and a later session's may stand in its place.
          if (ended()) return next.disconnect();
          this.reconnectTimer = null;
          this.client = next;
          host.adopted();
          this.dispatch('restored');
        } catch (error) {
          if (ended()) return;
          this.reconnectTimer = null;
          this.lastError = error;
          this.reconnect(host);
        }
      })();
    }, host.delays[attempt - 1]);
  }

  private cancelReconnect(): void {
    if (this.reconnectTimer) clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
  }
}

// Lets a socket go: closed gracefully, or cancelled with `reason`; with a wait, the socket gets
// that long to close on its own first. Without one it is gone when this returns.
export async function hangUp(client: RealtimeSessionClient, reason?: string, waitMs = 0): Promise<void> {
  try {
    if (reason) client.sendSessionCancel(reason);
    else client.sendSessionClose();
  } catch {
    // The socket is gone already.
  }
  if (waitMs > 0) await client.waitForClosed(waitMs);
  client.disconnect();
}
