import type { Translate } from '../../shared/i18n';
import { currentCaptureOwner, LiveAudioSession, pruneRecordings, type CaptureMode, type CaptureTrack } from '../../shared/capture';
import { addCaptionDiagnostic, applyRealtimeEvent, createCaptionState, setCaptionConnectionState, startRealtimeSession, type CaptionConnectionState, type RealtimeCaptionState, type RealtimeEvent, type RealtimeSessionClient, type RemoteRealtimeRoute } from '../../shared/realtime';
import { DaemonClientError } from '../../shared/kernel';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { sessionFailure } from '../errors/sessionFailure';
import { Observable } from '../realtimeSession/observable';
import { Reconnector } from '../realtimeSession/reconnect';
import { hangUp, SessionMachine } from '../realtimeSession/sessionMachine';
import { isStreaming } from '../realtimeSession/sessionPhase';
import { logRequestContext, openOnKernel, resolveOnKernel, sessionStartOptions } from '../realtimeSession/startOptions';
import { sessionNote, type LiveEnv, type LiveSnapshot } from './liveTypes';
import type { MeetingSource } from './meetingClock';
import { CLOSE_WAIT_MS } from './meetingTrack';
import { EventIntake } from './liveEvents';
import { captureTrack, meetingTracks, type TrackHost } from './liveTracks';
import { addSpeakerIntervals, RecordingOffset, type SpeakerIntervals } from './speakerIntervals';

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
  private readonly machine = new SessionMachine('live', (p) => this.store.set({ starting: p.kind === 'starting', stopping: p.kind === 'stopping', active: isStreaming(p) }));
  // A session closing gracefully still delivers its last finals until its socket closes.
  private drainGeneration: number | null = null;
  private audio: LiveAudioSession | null = null;
  private params = { model: '', hotwords: [] as string[], sessionId: undefined as string | undefined };
  private kernel: DaemonEndpoint | null = null;
  private remote: RemoteRealtimeRoute | null = null;
  private timers: Record<'start' | 'conflict', ReturnType<typeof setTimeout> | null> = { start: null, conflict: null };
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private readonly reconnector = new Reconnector();
  private readonly offset = new RecordingOffset();
  private statusNote = '';
  readonly intervals: SpeakerIntervals = new Map();

  constructor(private readonly env: LiveEnv) {}

  getSnapshot = (): LiveSnapshot => this.store.get();
  subscribe = this.store.subscribe;
  private get snapshot(): LiveSnapshot {
    return this.store.get();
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

  private failWith(error: unknown): void {
    const { message, diagnostic } = sessionFailure(error, this.t, 'live');
    this.fail(diagnostic ? `${message}\n\n${diagnostic}` : message);
  }

  private setNote(note: string): void {
    this.statusNote = note;
    this.store.set({ note });
  }

  setMode(mode: CaptureMode): void {
    if (this.machine.phase.kind !== 'starting' && !isStreaming(this.machine.phase)) this.store.set({ mode });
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
    if (this.machine.phase.kind !== 'idle') return;
    const settings = this.env.settings();
    if (settings.dictationActive || currentCaptureOwner() === 'dictation' || !this.machine.claim()) return this.showConflict();
    const gen = this.machine.begin();
    const superseded = () => !this.machine.current(gen) || this.machine.phase.kind !== 'starting';
    this.resetSessionData();
    this.store.set({ elapsedSeconds: 0, captions: createCaptionState(), savedRecording: null });
    this.setNote('');
    this.timers.start = setTimeout(() => void this.abandonStart('timeout'), START_TIMEOUT_MS);
    try {
      this.remote = this.env.remote?.() ?? null;
      const endpoint = this.remote ? null : await this.endpoint();
      if (superseded()) throw new Superseded();
      const model = this.remote ? await this.remote.servedModel() : await resolveOnKernel(endpoint!, this.env.resolveModel, this.env.reviveKernel);
      if (superseded()) throw new Superseded();
      this.params = { model, hotwords: settings.hotwords ?? [], sessionId: undefined };
      this.kernel = endpoint;
      this.setNote(sessionNote(settings, this.t));
      this.captions(() => setCaptionConnectionState(createCaptionState(), 'connecting', this.t('live.connecting', { model })));
      if (this.snapshot.mode === 'meeting') {
        this.show('requesting-permission', this.t('live.requestMeeting'));
        await this.startAudio(meetingTracks({ ...this.trackHost(gen), connect: (source, through, signal) => this.connect(gen, source, () => false, through, this.kernel?.url ?? '', signal), onSendFailed: (error) => void this.sendFailed(gen, error) }));
      } else await this.startSingle(gen, superseded);
      if (superseded()) throw new Superseded();
      this.machine.dispatch('started');
      this.startClock();
      this.show('capturing', this.t('live.capturing'));
    } catch (error) {
      // The cancel that replaced this start already tore down what it had set up.
      if (!(error instanceof Superseded) && !superseded()) await this.end('live_start_failed', () => this.failWith(error));
    } finally {
      if (this.machine.current(gen)) this.clearTimer('start');
    }
  }

  private showConflict(): void {
    this.clearTimer('conflict');
    this.store.set({ conflict: true });
    this.timers.conflict = setTimeout(() => this.store.set({ conflict: false }), CONFLICT_HINT_MS);
  }

  private resetSessionData(): void {
    this.intervals.clear();
    this.offset.reset();
    this.intake.reset();
    this.reconnector.reset();
  }

  private async endpoint(): Promise<DaemonEndpoint> {
    if (!this.env.requireKernel) throw new DaemonClientError('live.daemonNotReady', 'live.daemonNotReadyDetail');
    return this.env.requireKernel();
  }

  // One realtime session for `source`; every start is preceded by one log line naming what it runs.
  private connect(gen: number, source: MeetingSource, adopted: () => boolean, through: (e: RealtimeEvent) => RealtimeEvent, baseUrl: string, signal?: AbortSignal): Promise<RealtimeSessionClient> {
    const settings = this.env.settings();
    logRequestContext(this.env.invoke, 'live', this.params.model, settings);
    const request = { feature: 'live' as const, ...this.params, sourceName: this.t(source === 'mic' ? 'live.sourceMic' : 'live.sourceSystem'), partials: true, anonymousSpeakers: true };
    return (this.env.startSession ?? startRealtimeSession)(sessionStartOptions(request, settings, { baseUrl, remote: this.remote, signal }, this.intake.handlers(gen, adopted, through), this.t));
  }

  // The single source's session: the start's kernel first, the root's current one on a reconnect.
  private async openSession(gen: number, source: MeetingSource, first: boolean): Promise<RealtimeSessionClient> {
    let client: RealtimeSessionClient | null = null;
    const adopted = () => client !== null && client === this.machine.client;
    if (this.remote) return (client = await this.connect(gen, source, adopted, (e) => e, ''));
    const kernel = this.kernel;
    const opened = await openOnKernel(first && kernel ? async () => kernel : () => this.endpoint(), this.env.reviveKernel, (e) => this.connect(gen, source, adopted, (ev) => ev, e.url));
    this.kernel = opened.endpoint;
    return (client = opened.client);
  }

  private async startSingle(gen: number, superseded: () => boolean): Promise<void> {
    const source = this.snapshot.mode as MeetingSource;
    const client = await this.openSession(gen, source, true);
    if (superseded()) {
      client.sendSessionCancel('live_start_canceled');
      client.disconnect();
      throw new Superseded();
    }
    this.machine.client = client;
    this.show('requesting-permission', this.t(source === 'mic' ? 'live.requestMic' : 'live.requestSystem'));
    await this.startAudio([captureTrack(this.trackHost(gen), source, true, (frame) => this.sendFrame(gen, frame))]);
  }

  private async startAudio(tracks: CaptureTrack[]): Promise<void> {
    this.audio = new LiveAudioSession(tracks);
    await this.audio.start();
  }

  private trackHost(gen: number): TrackHost {
    return {
      current: () => this.machine.current(gen),
      recent: () => gen >= this.machine.generation - 1,
      autoSave: this.env.settings().autoSaveRecording,
      now: () => this.now,
      createTrack: this.env.createTrack,
      onError: (error) => {
        this.failWith(error);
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

  private sendFrame(gen: number, frame: Int16Array): void {
    if (!this.machine.current(gen) || !this.machine.client || this.machine.phase.kind === 'reconnecting') return;
    this.offset.frameSent(this.now);
    const refused = this.machine.send(frame);
    if (refused) void this.sendFailed(gen, refused.failed);
  }

  private async sendFailed(gen: number, error: unknown): Promise<void> {
    if (!this.machine.current(gen) || this.machine.phase.kind === 'stopping') return;
    this.failWith(error);
    await this.stop({ reason: 'capture_error', quiet: true });
  }

  // ---- events and connection states ----
  private readonly intake = new EventIntake({
    accepts: (gen) => this.machine.current(gen) || gen === this.drainGeneration,
    current: (gen) => this.machine.current(gen),
    heard: (event) => {
      this.machine.dispatch('heard');
      if (typeof event.session_id === 'string' && event.session_id && this.snapshot.mode !== 'meeting') this.params.sessionId = event.session_id;
    },
    apply: (events) => {
      const state = events.reduce(applyRealtimeEvent, this.snapshot.captions);
      addSpeakerIntervals(this.intervals, state.captionLines, new Set(events.map((e) => e.event_id)), this.offset.ms);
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
      if ((state !== 'closed' && state !== 'error') || this.machine.phase.kind === 'stopping') return;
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
    const gen = this.machine.generation;
    const restore = this.statusNote;
    this.reconnector.schedule({
      phase: () => this.machine.phase,
      dispatch: (action) => this.machine.dispatch(action),
      ended: () => !this.machine.current(gen) || this.machine.phase.kind === 'stopping',
      open: () => {
        const old = this.machine.client;
        this.machine.client = null;
        old?.disconnect();
        return this.openSession(gen, this.snapshot.mode as MeetingSource, false);
      },
      adopt: (client) => {
        this.machine.client = client;
        this.offset.reconnected();
        this.store.set({ note: restore });
        this.show('capturing', this.t('live.capturing'));
      },
      onAttempt: (attempt, max) => {
        const text = this.t('live.reconnecting', { attempt, max });
        this.store.set({ note: text });
        this.show('connecting', text);
      },
      onGiveUp: (attempts, last) =>
        void this.end('', () => this.fail(last ? `${this.t('live.reconnectFailed')}\n\n${sessionFailure(last, this.t, 'live').message}` : this.t('live.reconnectFailedDetail', { attempts }))),
    });
  }

  // ---- stop, cancel, sleep, clear ----
  // Ends what runs: the session machine stops, the captures and the session are torn down with
  // `reason` (none: a graceful close), then `after` words the outcome.
  private async end(reason: string | undefined, after: () => void, { drain = false } = {}): Promise<void> {
    this.clearTimer('start');
    const ending = this.machine.retire();
    this.machine.dispatch('stop');
    this.stopClock();
    if (drain) this.drainGeneration = ending;
    try {
      await this.tearDown(reason || undefined);
      if (drain) this.intake.flush(ending);
    } finally {
      this.drainGeneration = null;
    }
    after();
    this.machine.dispatch('stopped');
  }

  async stop({ reason, quiet = false }: { reason?: string; quiet?: boolean } = {}): Promise<void> {
    if (this.machine.phase.kind === 'stopping') return;
    this.setNote('');
    if (!quiet) this.show('stopping', this.t('live.stopping'));
    // A plain stop closes the session gracefully: the finals it sends while closing still count.
    await this.end(reason, () => void (quiet || this.show('closed', this.t('live.stopped'))), { drain: reason === undefined });
  }

  // The main button while starting, and the start time-out.
  async abandonStart(why: 'cancel' | 'timeout' = 'cancel'): Promise<void> {
    if (this.machine.phase.kind !== 'starting') return;
    await this.end('live_start_canceled', () => (why === 'cancel' ? this.show('closed', this.t('live.stopped')) : this.fail(`${this.t('live.startTimeout')}\n\n${this.t('live.startTimeoutDetail')}`)));
  }

  async handleSleep(): Promise<void> {
    if (this.machine.phase.kind === 'idle' || this.machine.phase.kind === 'stopping') return;
    await this.end('system_sleep', () => this.fail(`${this.t('live.sleepInterrupted')}\n\n${this.t('live.sleepInterruptedDetail')}`));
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
    const { audio, client } = { audio: this.audio, client: this.machine.client };
    this.audio = null;
    this.machine.client = null;
    try {
      if (audio) await (reason ? audio.cancel() : audio.stop());
    } catch (error) {
      this.failWith(error);
    }
    if (client) await hangUp(client, reason, CLOSE_WAIT_MS);
    this.machine.release();
  }
}
