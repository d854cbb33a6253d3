import { claimCaptureOwnership, releaseCaptureOwnership, type CaptureOwner, type CaptureOwnership } from '../../shared/capture';
import type { RealtimeSessionClient } from '../../shared/realtime';
import { sessionReducer, type SessionAction, type SessionPhase } from './sessionPhase';

// The realtime session of one page over the shared phase machine, as live captions and dictation
// both run it: the claim on audio capture, the generation that tells the late steps of an ended
// session from the current one's, and the socket audio goes to.
export class SessionMachine {
  phase: SessionPhase = { kind: 'idle' };
  generation = 0;
  client: RealtimeSessionClient | null = null;
  private token: CaptureOwnership | null = null;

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

  hangUp(reason?: string, waitMs = 0): Promise<void> {
    const client = this.client;
    this.client = null;
    return client ? hangUp(client, reason, waitMs) : Promise.resolve();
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
