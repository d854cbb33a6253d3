import type { Translate } from '../../shared/i18n';
import { claimCaptureOwnership, currentCaptureOwner, LiveAudioSession, pruneRecordings, releaseCaptureOwnership, type CaptureMode, type CaptureOwnership, type CaptureTrack } from '../../shared/capture';
import { errorMessageOf } from './captureErrorText';
import { addCaptionDiagnostic, applyRealtimeEvent, createCaptionState, setCaptionConnectionState, startRealtimeSession, type CaptionConnectionState, type RealtimeCaptionState, type RealtimeEvent, type RealtimeSessionClient, type RemoteRealtimeRoute } from '../../shared/realtime';
import { DaemonClientError, describeDaemonError } from '../../shared/kernel';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { withDaemonRetry } from '../daemon/retryOnce';
import { Observable } from '../realtimeSession/observable';
import { Reconnector } from '../realtimeSession/reconnect';
import { isStreaming, sessionReducer, type SessionAction, type SessionPhase } from '../realtimeSession/sessionPhase';
import { logRequestContext, openOnKernel, sessionStartOptions } from '../realtimeSession/startOptions';
import type { LiveEnv, LiveSettings, LiveSnapshot } from './liveTypes';
import type { MeetingSource } from './meetingClock';
import { CLOSE_WAIT_MS } from './meetingTrack';
import { EventIntake } from './liveEvents';
import { captureTrack, meetingTracks, type TrackHost } from './liveTracks';
import { addSpeakerIntervals, type SpeakerIntervals } from './speakerIntervals';

// The live-captions session over the shared session machine: start, capture, stream, reconnect
// and stop, guarded by generations so that nothing of an older session changes the current one.

export const START_TIMEOUT_MS = 30_000;
export const CONFLICT_HINT_MS = 2_500;

// A start that a newer start or a cancel replaced.
class Superseded extends Error {}

export class LiveCaptionsController {
  private readonly store = new Observable<LiveSnapshot>({
    mode: 'mic',
    active: false,
    starting: false,
    stopping: false,
    captions: createCaptionState(),
    elapsedSeconds: 0,
    note: '',
    conflict: false,
    savedRecording: null,
  });
  private phase: SessionPhase = { kind: 'idle' };
  private sessionGeneration = 0;
  // A session closing gracefully still delivers its last finals until its socket closes.
  private drainGeneration: number | null = null;
  private startGeneration = 0;
  private token: CaptureOwnership | null = null;
  private audio: LiveAudioSession | null = null;
  private client: RealtimeSessionClient | null = null;
  private params = { model: '', hotwords: [] as string[], sessionId: undefined as string | undefined };
  private kernel: DaemonEndpoint | null = null;
  private remote: RemoteRealtimeRoute | null = null;
  private timers: Record<'start' | 'conflict', ReturnType<typeof setTimeout> | null> = { start: null, conflict: null };
  private readonly reconnector = new Reconnector();
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private firstFrameAt: number | null = null;
  private recordingOffsetMs = 0;
  private measureOffset = false;
  private statusNote = '';
  readonly intervals: SpeakerIntervals = new Map();

  constructor(private readonly env: LiveEnv) {}

  getSnapshot = (): LiveSnapshot => this.store.get();
  subscribe = this.store.subscribe;
  private get snapshot(): LiveSnapshot {
    return this.store.get();
  }

  private dispatch(action: SessionAction): void {
    this.phase = sessionReducer(this.phase, action);
    const p = this.phase;
    this.store.set({ starting: p.kind === 'starting', stopping: p.kind === 'stopping', active: isStreaming(p) });
  }

  private captions(update: (s: RealtimeCaptionState) => RealtimeCaptionState): void {
    this.store.set({ captions: update(this.snapshot.captions) });
  }

  private show(state: CaptionConnectionState, message?: string): void {
    this.captions((s) => setCaptionConnectionState(s, state, message));
  }

  private fail(message: string): void {
    this.captions((s) => ({ ...addCaptionDiagnostic(s, 'error', message), connectionState: 'error' }));
  }

  private setNote(note: string): void {
    this.statusNote = note;
    this.store.set({ note });
  }

  setMode(mode: CaptureMode): void {
    if (this.phase.kind !== 'starting' && !isStreaming(this.phase)) this.store.set({ mode });
  }

  private get t(): Translate {
    return this.env.t;
  }

  private get now(): number {
    return (this.env.now ?? Date.now)();
  }

  private clearTimer(name: keyof LiveCaptionsController['timers']): void {
    const timer = this.timers[name];
    if (timer) clearTimeout(timer);
    this.timers[name] = null;
  }

  // ---- start ----
  async start(): Promise<void> {
    if (this.phase.kind !== 'idle') return;
    const settings = this.env.settings();
    const token = settings.dictationActive || currentCaptureOwner() === 'dictation' ? null : claimCaptureOwnership('live');
    if (!token) return this.showConflict();
    this.token = token;
    const startGen = ++this.startGeneration;
    const sessionGen = ++this.sessionGeneration;
    const superseded = () => startGen !== this.startGeneration || this.phase.kind !== 'starting';
    this.resetSessionData();
    this.dispatch('start');
    this.store.set({ elapsedSeconds: 0, captions: createCaptionState(), savedRecording: null });
    this.setNote('');
    this.timers.start = setTimeout(() => void this.abandonStart('timeout'), START_TIMEOUT_MS);
    try {
      this.remote = this.env.remote?.() ?? null;
      const endpoint = this.remote ? null : await this.endpoint();
      if (superseded()) throw new Superseded();
      const model = this.remote ? await this.remote.servedModel() : (await withDaemonRetry(async () => endpoint!, (e) => this.env.resolveModel(e), { reviveEndpoint: this.env.reviveKernel, policy: 'read-only' })).result;
      if (superseded()) throw new Superseded();
      this.params = { model, hotwords: settings.hotwords ?? [], sessionId: undefined };
      this.kernel = endpoint;
      this.setNote(this.sessionNote(settings));
      this.captions(() => setCaptionConnectionState(createCaptionState(), 'connecting', this.t('live.connecting', { model })));
      if (this.snapshot.mode === 'meeting') {
        this.show('requesting-permission', this.t('live.requestMeeting'));
        await this.startAudio(meetingTracks({ ...this.trackHost(sessionGen), connect: (source, through, signal) => this.connect(sessionGen, source, () => false, through, this.kernel?.url ?? '', signal), onSendFailed: (error) => void this.sendFailed(sessionGen, error) }));
      } else await this.startSingle(sessionGen, superseded);
      if (superseded()) throw new Superseded();
      this.dispatch('started');
      this.startClock();
      this.show('capturing', this.t('live.capturing'));
    } catch (error) {
      await this.startFailed(error, superseded());
    } finally {
      if (startGen === this.startGeneration) this.clearTimer('start');
    }
  }

  private sessionNote(settings: LiveSettings): string {
    const notes: string[] = [];
    if (settings.language && settings.language !== 'auto') notes.push(this.t('live.sessionLanguage', { language: settings.language }));
    if (settings.hotwords === null) notes.push(this.t('live.hotwordsDisabled'));
    else if (settings.hotwords.length > 0) notes.push(this.t('live.sessionHotwords', { count: settings.hotwords.length }));
    return notes.join(' ');
  }

  private showConflict(): void {
    this.clearTimer('conflict');
    this.store.set({ conflict: true });
    this.timers.conflict = setTimeout(() => this.store.set({ conflict: false }), CONFLICT_HINT_MS);
  }

  private resetSessionData(): void {
    this.intervals.clear();
    this.firstFrameAt = null;
    this.recordingOffsetMs = 0;
    this.measureOffset = false;
    this.intake.reset();
    this.reconnector.reset();
  }

  private async endpoint(): Promise<DaemonEndpoint> {
    if (!this.env.requireKernel) throw new DaemonClientError(this.t('live.daemonNotReady'), this.t('live.daemonNotReadyDetail'));
    return this.env.requireKernel();
  }

  // One realtime session for `source`; every start is preceded by one log line naming what it runs.
  private connect(sessionGen: number, source: MeetingSource, adopted: () => boolean, through: (e: RealtimeEvent) => RealtimeEvent, baseUrl: string, signal?: AbortSignal): Promise<RealtimeSessionClient> {
    const s = this.env.settings();
    logRequestContext(this.env.invoke, 'live', this.params.model, s);
    const t = this.t;
    const options = sessionStartOptions(
      {
        feature: 'live',
        model: this.params.model,
        sourceName: t(source === 'mic' ? 'live.sourceMic' : 'live.sourceSystem'),
        hotwords: this.params.hotwords,
        partials: true,
        sessionId: this.params.sessionId,
        anonymousSpeakers: true,
        errors: {
          startFailed: { message: 'Realtime session could not start.', code: 'realtime_start_failed' },
          openTimeout: { message: t('live.openTimeout'), diagnostic: t('live.startTimeoutDetail') },
          closedBeforeStart: { message: t('live.closedBeforeStart'), diagnostic: t('live.closedBeforeStartDetail') },
          socketError: { message: t('live.websocketFailed'), diagnostic: t('live.openTimeoutDetail') },
        },
      },
      s,
      { baseUrl, remote: this.remote, signal },
      this.intake.handlers(sessionGen, adopted, through),
    );
    return (this.env.startSession ?? startRealtimeSession)(options);
  }

  // The single source's session: the start's kernel first, the root's current one on a reconnect.
  private async openSession(sessionGen: number, source: MeetingSource, first: boolean): Promise<RealtimeSessionClient> {
    let client: RealtimeSessionClient | null = null;
    const adopted = () => client !== null && client === this.client;
    if (this.remote) return (client = await this.connect(sessionGen, source, adopted, (e) => e, ''));
    const kernel = this.kernel;
    const opened = await openOnKernel(first && kernel ? async () => kernel : () => this.endpoint(), this.env.reviveKernel, (e) => this.connect(sessionGen, source, adopted, (ev) => ev, e.url));
    this.kernel = opened.endpoint;
    return (client = opened.client);
  }

  private async startSingle(sessionGen: number, superseded: () => boolean): Promise<void> {
    const source = this.snapshot.mode as MeetingSource;
    const client = await this.openSession(sessionGen, source, true);
    if (superseded()) {
      client.sendSessionCancel('live_start_canceled');
      client.disconnect();
      throw new Superseded();
    }
    this.client = client;
    this.show('requesting-permission', this.t(source === 'mic' ? 'live.requestMic' : 'live.requestSystem'));
    await this.startAudio([captureTrack(this.trackHost(sessionGen), source, true, (frame) => this.sendFrame(sessionGen, frame))]);
  }

  private async startAudio(tracks: CaptureTrack[]): Promise<void> {
    this.audio = new LiveAudioSession(tracks);
    await this.audio.start();
  }

  private trackHost(sessionGen: number): TrackHost {
    return {
      current: () => sessionGen === this.sessionGeneration,
      recent: () => sessionGen >= this.sessionGeneration - 1,
      autoSave: this.env.settings().autoSaveRecording,
      now: () => this.now,
      createTrack: this.env.createTrack,
      onError: (error) => {
        this.fail(errorMessageOf(error, this.t));
        void this.stop({ reason: 'capture_error', quiet: true });
      },
      onDiagnostic: (text, relevant) => {
        if (relevant) this.captions((s) => addCaptionDiagnostic(s, 'info', text));
      },
      onRecordingSaved: (path, enrollable, forThisSession) => {
        this.env.onRecordingSaved?.(path, enrollable);
        if (this.env.invoke) void pruneRecordings(this.env.invoke, { force: true });
        if (forThisSession) this.store.set({ savedRecording: path });
      },
    };
  }

  private sendFrame(sessionGen: number, frame: Int16Array): void {
    if (sessionGen !== this.sessionGeneration || !this.client || this.phase.kind === 'reconnecting') return;
    const now = this.now;
    this.firstFrameAt ??= now;
    if (this.measureOffset) {
      this.recordingOffsetMs = Math.max(0, Math.round(now - this.firstFrameAt));
      this.measureOffset = false;
    }
    try {
      this.client.sendAudioFrame(frame);
    } catch (error) {
      void this.sendFailed(sessionGen, error);
    }
  }

  private async sendFailed(sessionGen: number, error: unknown): Promise<void> {
    if (sessionGen !== this.sessionGeneration || this.phase.kind === 'stopping') return;
    this.fail(error instanceof Error ? error.message : String(error));
    await this.stop({ reason: 'capture_error', quiet: true });
  }

  // ---- events and connection states ----
  private readonly intake = new EventIntake({
    accepts: (gen) => gen === this.sessionGeneration || gen === this.drainGeneration,
    current: (gen) => gen === this.sessionGeneration,
    heard: (event) => {
      this.dispatch('heard');
      if (typeof event.session_id === 'string' && event.session_id && this.snapshot.mode !== 'meeting') this.params.sessionId = event.session_id;
    },
    apply: (events) => {
      const state = events.reduce(applyRealtimeEvent, this.snapshot.captions);
      addSpeakerIntervals(this.intervals, state.captionLines, new Set(events.map((e) => e.event_id)), this.recordingOffsetMs);
      this.store.set({ captions: state });
    },
    fatal: (event) => {
      const message = typeof event.message === 'string' && event.message ? event.message : 'Realtime daemon returned an unknown error event.';
      void this.env.invoke?.('log_ui_error', { source: 'live', message, diagnostic: typeof event.code === 'string' && event.code ? event.code : 'unknown' }).catch(() => undefined);
      void this.stop({ reason: 'realtime_error', quiet: true });
    },
    diagnostic: (text) => this.captions((s) => addCaptionDiagnostic(s, 'info', text)),
    connectionChanged: (state, adopted) => {
      if (state === 'connecting') return this.show('connecting');
      if ((state !== 'closed' && state !== 'error') || this.phase.kind === 'stopping') return;
      if (this.snapshot.mode === 'meeting' && this.snapshot.active) {
        this.fail(this.t('live.meetingTrackEnded'));
        void this.stop({ reason: 'meeting_track_ended', quiet: true });
      } else if (this.snapshot.active) {
        if (adopted()) this.scheduleReconnect();
      } else if (state === 'error') this.fail(this.t('live.websocketFailedDetail'));
      else if (this.snapshot.captions.connectionState !== 'error') this.show('closed');
    },
    schedule: (run) => (this.env.schedule ?? ((r: () => void) => requestAnimationFrame(r)))(run),
  });

  // ---- reconnect ----
  private scheduleReconnect(): void {
    const sessionGen = this.sessionGeneration;
    const restore = this.statusNote;
    this.reconnector.schedule({
      phase: () => this.phase,
      dispatch: (action) => this.dispatch(action),
      ended: () => sessionGen !== this.sessionGeneration || this.phase.kind === 'stopping',
      open: () => {
        const old = this.client;
        this.client = null;
        old?.disconnect();
        return this.openSession(sessionGen, this.snapshot.mode as MeetingSource, false);
      },
      adopt: (client) => {
        this.client = client;
        this.measureOffset = true;
        this.store.set({ note: restore });
        this.show('capturing', this.t('live.capturing'));
      },
      onAttempt: (attempt, max) => {
        const text = this.t('live.reconnecting', { attempt, max });
        this.store.set({ note: text });
        this.show('connecting', text);
      },
      onGiveUp: (attempts, last) =>
        void this.end('', () => this.fail(last ? `${this.t('live.reconnectFailed')}\n\n${last}` : this.t('live.reconnectFailedDetail', { attempts }))),
    });
  }

  // ---- stop, cancel, sleep, clear ----
  // Ends what runs: the session machine stops, the captures and the session are torn down with
  // `reason` (none: a graceful close), then `after` words the outcome.
  private async end(reason: string | undefined, after: () => void, { drain = false, endsStart = false } = {}): Promise<void> {
    if (endsStart) {
      this.startGeneration++;
      this.clearTimer('start');
    }
    const ending = this.sessionGeneration++;
    this.dispatch('stop');
    this.stopClock();
    if (drain) this.drainGeneration = ending;
    try {
      await this.tearDown(reason || undefined);
      if (drain) this.intake.flush(ending);
    } finally {
      this.drainGeneration = null;
    }
    after();
    this.dispatch('stopped');
  }

  async stop({ reason, quiet = false }: { reason?: string; quiet?: boolean } = {}): Promise<void> {
    if (this.phase.kind === 'stopping') return;
    this.setNote('');
    if (!quiet) this.show('stopping', this.t('live.stopping'));
    // A plain stop closes the session gracefully: the finals it sends while closing still count.
    await this.end(reason, () => void (quiet || this.show('closed', this.t('live.stopped'))), { drain: reason === undefined });
  }

  // The main button while starting, and the start time-out.
  async abandonStart(why: 'cancel' | 'timeout' = 'cancel'): Promise<void> {
    if (this.phase.kind !== 'starting') return;
    await this.end('live_start_canceled', () => (why === 'cancel' ? this.show('closed', this.t('live.stopped')) : this.fail(`${this.t('live.startTimeout')}\n\n${this.t('live.startTimeoutDetail')}`)), { endsStart: true });
  }

  async handleSleep(): Promise<void> {
    if (this.phase.kind === 'idle' || this.phase.kind === 'stopping') return;
    await this.end('system_sleep', () => this.fail(`${this.t('live.sleepInterrupted')}\n\n${this.t('live.sleepInterruptedDetail')}`), { endsStart: true });
  }

  async clear(): Promise<void> {
    await this.stop({ reason: 'live_reset', quiet: true });
    this.resetSessionData();
    this.statusNote = '';
    this.store.set({ captions: createCaptionState(), elapsedSeconds: 0, note: '', savedRecording: null });
  }

  dispose(): void {
    void this.stop({ reason: 'live_unmounted', quiet: true });
    this.clearTimer('conflict');
  }

  private async startFailed(error: unknown, superseded: boolean): Promise<void> {
    // The cancel that replaced this start already tore down what it had set up.
    if (error instanceof Superseded || superseded) return;
    await this.end('live_start_failed', () => {
      if (!(error instanceof DaemonClientError)) return this.fail(errorMessageOf(error, this.t));
      const described = describeDaemonError(error, this.t, 'live');
      this.fail(described.diagnostic ? `${described.message}\n\n${described.diagnostic}` : described.message);
    });
  }

  private startClock(): void {
    const began = this.now;
    this.clockTimer = setInterval(() => this.store.set({ elapsedSeconds: Math.floor((this.now - began) / 1000) }), 1_000);
  }

  private stopClock(): void {
    if (this.clockTimer) clearInterval(this.clockTimer);
    this.clockTimer = null;
  }

  // Ends the captures, then the single source's realtime session, then gives capture back.
  private async tearDown(reason?: string): Promise<void> {
    this.reconnector.cancel();
    const { audio, client } = this;
    this.audio = null;
    this.client = null;
    try {
      if (audio) await (reason ? audio.cancel() : audio.stop());
    } catch (error) {
      this.fail(error instanceof Error ? error.message : String(error));
    }
    if (client) {
      if (reason) client.sendSessionCancel(reason);
      else client.sendSessionClose();
      await client.waitForClosed(CLOSE_WAIT_MS);
      client.disconnect();
    }
    releaseCaptureOwnership(this.token);
    this.token = null;
  }
}
