import type { CaptureTrack } from './clients';

// One or two captures run as a unit (Meeting Mode runs both); a session is used once.

export type LiveAudioSessionState = 'idle' | 'starting' | 'active' | 'closing' | 'closed';

interface TrackRun {
  track: CaptureTrack;
  startState: 'idle' | 'pending' | 'started' | 'failed';
  interruptedWhilePending: boolean;
  finalized: boolean;
  closing: Promise<void> | null;
}

export class LiveAudioSession {
  private state: LiveAudioSessionState = 'idle';
  private generation = 0;
  private readonly runs: TrackRun[];
  private starting: Promise<PromiseSettledResult<void>[]> | null = null;
  private closing: Promise<void> | null = null;

  constructor(tracks: CaptureTrack[]) {
    if (tracks.length === 0) throw new Error('A live audio session needs at least one track.');
    this.runs = tracks.map((track) => ({ track, startState: 'idle', interruptedWhilePending: false, finalized: false, closing: null }));
  }

  getState(): LiveAudioSessionState {
    return this.state;
  }

  async start(): Promise<void> {
    if (this.state !== 'idle') throw new Error('Live audio session has already started.');
    this.state = 'starting';
    const generation = ++this.generation;
    let firstFailure: (error: unknown) => void = () => undefined;
    const failed = new Promise<{ error: unknown }>((resolve) => (firstFailure = (error) => resolve({ error })));
    const starts = this.runs.map(async (run) => {
      run.startState = 'pending';
      try {
        await run.track.start();
        run.startState = 'started';
      } catch (error) {
        run.startState = 'failed';
        firstFailure(error);
        throw error;
      }
    });
    this.starting = Promise.allSettled(starts);
    const first = await Promise.race([failed, this.starting.then(() => null)]);
    if (first) {
      this.generation++;
      this.state = 'closing';
      try {
        // Pending tracks are told at once; what started meanwhile is closed once all settled.
        await this.closeTracks(true).catch(() => undefined);
        await this.starting;
        await this.closeTracks(true);
      } catch (cleanup) {
        throw new AggregateError([first.error, cleanup], 'Live audio session failed to start and could not clean up every track.', { cause: first.error });
      }
      this.state = 'closed';
      throw first.error;
    }
    if (generation !== this.generation || this.state !== 'starting') {
      try {
        await this.closeTracks(true);
      } catch (cleanup) {
        this.state = 'closing';
        throw cleanup;
      }
      this.state = 'closed';
      throw new Error('Live audio session was cancelled while starting.');
    }
    this.state = 'active';
  }

  stop(): Promise<void> {
    return this.close(false);
  }

  cancel(): Promise<void> {
    return this.close(true);
  }

  private close(cancel: boolean): Promise<void> {
    if (this.state === 'idle' || this.state === 'closed') {
      this.state = 'closed';
      return Promise.resolve();
    }
    if (this.closing) return this.closing;
    const wasStarting = this.state === 'starting';
    this.generation++;
    this.state = 'closing';
    this.closing = (async () => {
      try {
        if (wasStarting) {
          await this.closeTracks(true).catch(() => undefined);
          await this.starting;
        }
        await this.closeTracks(cancel || wasStarting);
        // A start that failed meanwhile settles the session itself.
        if (this.state === 'closing') this.state = 'closed';
      } finally {
        this.closing = null;
      }
    })();
    return this.closing;
  }

  // Closes every track at once; the first failure is raised once all are done.
  private async closeTracks(cancel: boolean): Promise<void> {
    const results = await Promise.allSettled(this.runs.map((run) => this.closeTrack(run, cancel)));
    const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected');
    if (failed) throw failed.reason;
  }

  private async closeTrack(run: TrackRun, cancel: boolean): Promise<void> {
    while (run.closing) await run.closing.catch(() => undefined);
    if (run.finalized) return;
    if (run.startState === 'idle') return;
    if (run.startState === 'failed' && run.interruptedWhilePending) {
      run.finalized = true;
      return;
    }
    const wasPending = run.startState === 'pending';
    run.closing = (async () => {
      await (cancel && run.track.cancel ? run.track.cancel() : run.track.stop());
      if (wasPending) run.interruptedWhilePending = true;
      else run.finalized = true;
    })();
    try {
      await run.closing;
    } finally {
      run.closing = null;
    }
  }
}
