import { currentCaptureOwner, LiveAudioSession, pruneRecordings, type CaptureMode, type CaptureTrack } from '../../shared/capture';
import { addCaptionDiagnostic, applyRealtimeEvent, createCaptionState, setCaptionConnectionState, startRealtimeSession, type CaptionConnectionState, type RealtimeCaptionState, type RealtimeEvent, type RealtimeSessionClient, type RemoteRealtimeRoute } from '../../shared/realtime';
import { DaemonClientError } from '../../shared/kernel';
import { OneShot } from '../../shared/oneShot';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { sessionFailure, sessionFailureText } from '../errors/sessionFailure';
import { Observable } from '../realtimeSession/observable';
import { hangUp, SessionMachine } from '../realtimeSession/sessionMachine';
import { isStreaming } from '../realtimeSession/sessionPhase';
import { logRequestContext, openRealtime, resolveOnKernel, sessionStartOptions } from '../realtimeSession/startOptions';
import { idleSnapshot, SessionClock, sessionNote, type LiveEnv, type LiveSnapshot } from './liveTypes';
import type { MeetingSource } from './meetingClock';
import { CLOSE_WAIT_MS } from './meetingTrack';
import { EventIntake, nextFrame, socketOutcome } from './liveEvents';
import { captureTrack, meetingTracks, sessionTrackHost, type TrackHost } from './liveTracks';
import { SessionSeq } from './sessionSeq';
import { addSpeakerIntervals, RecordingOffset, type SpeakerIntervals } from './speakerIntervals';

// The live-captions session over the shared session machine: start, capture, stream, reconnect
// and stop, guarded by generations so that nothing of an older session changes the current one.

export const START_TIMEOUT_MS = 30_000;
export const CONFLICT_HINT_MS = 2_500;
export const LOCAL_RECONNECT_DELAYS_MS = [1_000, 2_000, 4_000] as const;
// A paired server is given longer to come back: the delays add up to its grace.
export const REMOTE_RECONNECT_GRACE_MS = 30_000;
export const REMOTE_RECONNECT_DELAYS_MS = [5_000, 10_000, 15_000] as const;
if (REMOTE_RECONNECT_DELAYS_MS.reduce((sum, ms) => sum + ms, 0) !== REMOTE_RECONNECT_GRACE_MS) throw new Error('Remote live reconnect delays must equal REMOTE_RECONNECT_GRACE_MS.');

// A start that a newer start or a cancel replaced.
class Superseded extends Error {}

export class LiveCaptionsController {
  private readonly store = new Observable<LiveSnapshot>(idleSnapshot());
  private readonly machine = new SessionMachine('live', (p) => this.store.set({ starting: p.kind === 'starting', stopping: p.kind === 'stopping', active: isStreaming(p) }));
  // A session closing gracefully still delivers its last finals until its socket closes.
  private drainGeneration: number | null = null;
  // The stop that runs, or the last one.
  private ending: Promise<void> = Promise.resolve();
  private audio: LiveAudioSession | null = null;
  private params = { model: '', hotwords: [] as string[], sessionId: undefined as string | undefined, anonymousSpeakers: false };
  private kernel: DaemonEndpoint | null = null;
  private remote: RemoteRealtimeRoute | null = null;
  private readonly startTimer = new OneShot();
  private readonly conflictTimer = new OneShot();
  private readonly clock = new SessionClock();
  private readonly offset = new RecordingOffset();
  private readonly seq = new SessionSeq();
  private statusNote = '';
  readonly intervals: SpeakerIntervals = new Map();

  constructor(private readonly env: LiveEnv) {}

  getSnapshot = (): LiveSnapshot => this.store.get();
  get generation(): number {
    return this.machine.generation;
  }
  subscribe = this.store.subscribe;

  private captions(update: (s: RealtimeCaptionState) => RealtimeCaptionState): void {
    this.store.set({ captions: update(this.store.get().captions) });
  }

  private show(state: CaptionConnectionState, message?: string): void {
    this.captions((s) => setCaptionConnectionState(s, state, message));
  }

  private fail(message: string): void {
    this.captions((s) => ({ ...addCaptionDiagnostic(s, 'error', message), connectionState: 'error' }));
  }

  private failWith(error: unknown): void {
    this.fail(sessionFailureText(error, this.env.t, 'live', '\n\n'));
  }

  private setNote(note: string): void {
    this.statusNote = note;
    this.store.set({ note });
  }

  setMode(mode: CaptureMode): void {
    if (this.machine.phase.kind !== 'starting' && !isStreaming(this.machine.phase)) this.store.set({ mode });
  }

  private get now(): number {
    return (this.env.now ?? Date.now)();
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
    this.startTimer.set(START_TIMEOUT_MS, () => void this.abandonStart('timeout'));
    try {
      this.remote = this.env.remote?.() ?? null;
      const endpoint = this.remote ? null : await this.endpoint();
      if (superseded()) throw new Superseded();
      const model = this.remote ? await this.remote.servedModel() : await resolveOnKernel(endpoint!, this.env.resolveModel, this.env.reviveKernel);
      if (superseded()) throw new Superseded();
      this.params = { model, hotwords: settings.hotwords ?? [], sessionId: undefined, anonymousSpeakers: settings.speakers };
      this.store.set({ speakersAsked: settings.speakers });
      this.kernel = endpoint;
      this.setNote(sessionNote(settings, this.env.t));
      this.captions(() => setCaptionConnectionState(createCaptionState(), 'connecting', this.env.t(this.remote ? 'live.connectingRemote' : 'live.connecting', { model })));
      if (this.store.get().mode === 'meeting') {
        this.show('requesting-permission', this.env.t('live.requestMeeting'));
        await this.startAudio(meetingTracks({ ...this.trackHost(gen), connect: (source, through, signal) => this.connect(gen, source, () => false, through, this.kernel?.url ?? '', signal), onSendFailed: (error) => void this.captureFailed(gen, error) }));
      } else await this.startSingle(gen, superseded);
      if (superseded()) throw new Superseded();
      this.machine.dispatch('started');
      this.clock.start(() => this.now, (elapsedSeconds) => this.store.set({ elapsedSeconds }));
      this.show('capturing', this.env.t('live.capturing'));
    } catch (error) {
      // The cancel that replaced this start already tore down what it had set up.
      if (!(error instanceof Superseded) && !superseded()) await this.end('live_start_failed', () => this.failWith(error));
    } finally {
      if (this.machine.current(gen)) this.startTimer.clear();
    }
  }

  private showConflict(): void {
    this.store.set({ conflict: true });
    this.conflictTimer.set(CONFLICT_HINT_MS, () => this.store.set({ conflict: false }));
  }

  private resetSessionData(): void {
    this.intervals.clear();
    this.offset.reset();
    this.seq.reset();
    this.intake.reset();
  }

  private endpoint = (): Promise<DaemonEndpoint> => this.env.requireKernel?.() ?? Promise.reject(new DaemonClientError('live.daemonNotReady', 'live.daemonNotReadyDetail'));

  // One realtime session for `source`; every start is preceded by one log line naming what it runs.
  private connect(gen: number, source: MeetingSource, adopted: () => boolean, through: (e: RealtimeEvent) => RealtimeEvent, baseUrl: string, signal?: AbortSignal): Promise<RealtimeSessionClient> {
    const settings = this.env.settings();
    logRequestContext(this.env.invoke, 'live', this.params.model, settings);
    const request = { feature: 'live' as const, ...this.params, sourceName: this.env.t(source === 'mic' ? 'live.sourceMic' : 'live.sourceSystem'), partials: true };
    return (this.env.startSession ?? startRealtimeSession)(sessionStartOptions(request, settings, { baseUrl, remote: this.remote, signal }, this.intake.handlers(gen, adopted, through), this.env.t));
  }

  // The single source's session: the start's kernel first, the root's current one on a reconnect.
  private async openSession(gen: number, source: MeetingSource, first: boolean): Promise<RealtimeSessionClient> {
    let client: RealtimeSessionClient | null = null;
    const adopted = () => client !== null && client === this.machine.client;
    const kernel = this.kernel;
    const local = first && kernel ? async () => kernel : () => this.endpoint();
    const opened = await openRealtime(this.remote ? null : local, this.env.reviveKernel, (url) => this.connect(gen, source, adopted, this.seq.connection(), url));
    if (opened.endpoint) this.kernel = opened.endpoint;
    return (client = opened.client);
  }

  private async startSingle(gen: number, superseded: () => boolean): Promise<void> {
    const source = this.store.get().mode as MeetingSource;
    const client = await this.openSession(gen, source, true);
    if (superseded()) {
      void hangUp(client, 'live_start_canceled');
      throw new Superseded();
    }
    this.machine.client = client;
    this.show('requesting-permission', this.env.t(source === 'mic' ? 'live.requestMic' : 'live.requestSystem'));
    await this.startAudio([captureTrack(this.trackHost(gen), source, true, (frame) => this.sendFrame(gen, frame))]);
  }

  private async startAudio(tracks: CaptureTrack[]): Promise<void> {
    this.audio = new LiveAudioSession(tracks);
    await this.audio.start();
  }

  private trackHost(gen: number): TrackHost {
    return sessionTrackHost(this.machine, gen, this.env, this.params.anonymousSpeakers, {
      onError: (error) => void this.captureFailed(gen, error),
      onDiagnostic: (text, relevant) => {
        if (relevant) this.captions((s) => addCaptionDiagnostic(s, 'info', text));
      },
      onRecordingSaved: (path, enrollable, forThisSession) => {
        this.env.onRecordingSaved?.(path, enrollable);
        if (this.env.invoke) void pruneRecordings(this.env.invoke, { force: true });
        // Only a recording of one source holds a speaker's voice alone.
        if (forThisSession && enrollable) this.store.set({ savedRecording: path });
      },
    });
  }

  private sendFrame(gen: number, frame: Int16Array): void {
    if (!this.machine.current(gen) || !this.machine.client || this.machine.phase.kind === 'reconnecting') return;
    this.offset.frameSent(this.now);
    const refused = this.machine.send(frame);
    if (refused) void this.captureFailed(gen, refused.failed);
  }

  // A capture, or the socket its frames go to, failed: the session ends with the reason.
  private async captureFailed(gen: number, error: unknown): Promise<void> {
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
      if (typeof event.session_id === 'string' && event.session_id && this.store.get().mode !== 'meeting') this.params.sessionId = event.session_id;
    },
    apply: (events) => {
      const state = events.reduce(applyRealtimeEvent, this.store.get().captions);
      addSpeakerIntervals(this.intervals, state.captionLines, new Set(events.map((e) => e.event_id)), this.offset.ms);
      this.store.set({ captions: state });
    },
    fatal: ({ message, code }) => {
      const text = (value: unknown, fallback: string) => (typeof value === 'string' && value ? value : fallback);
      void this.env.invoke?.('log_ui_error', { source: 'live', message: text(message, 'Realtime daemon returned an unknown error event.'), diagnostic: text(code, 'unknown') }).catch(() => undefined);
      void this.stop({ reason: 'realtime_error', quiet: true });
    },
    diagnostic: (text) => this.captions((s) => addCaptionDiagnostic(s, 'info', text)),
    connectionChanged: (state, adopted) => {
      const { mode, active, captions } = this.store.get();
      const outcome = socketOutcome(state, { meeting: mode === 'meeting', active, stopping: this.machine.phase.kind === 'stopping', adopted: adopted(), failedAlready: captions.connectionState === 'error' });
      if (outcome === 'connecting' || outcome === 'closed') this.show(outcome);
      else if (outcome === 'failed') this.fail(this.env.t('live.websocketFailedDetail'));
      else if (outcome === 'reconnect') this.scheduleReconnect();
      else if (outcome === 'end-meeting') {
        this.fail(this.env.t('live.meetingTrackEnded'));
        void this.stop({ reason: 'meeting_track_ended', quiet: true });
      }
      // The start's own socket went while the capture started: the start cannot stream, it ends.
      if ((state === 'closed' || state === 'error') && adopted() && this.machine.phase.kind === 'starting') void this.end('live_start_failed', () => undefined);
    },
    schedule: (run) => (this.env.schedule ?? nextFrame)(run),
  });

  // ---- reconnect ----
  private scheduleReconnect(): void {
    const gen = this.machine.generation;
    const restore = this.statusNote;
    this.machine.reconnect({
      delays: this.remote ? REMOTE_RECONNECT_DELAYS_MS : LOCAL_RECONNECT_DELAYS_MS,
      open: () => this.openSession(gen, this.store.get().mode as MeetingSource, false),
      adopted: () => {
        this.offset.reconnected();
        this.store.set({ note: restore });
        this.show('capturing', this.env.t('live.capturing'));
      },
      onAttempt: (attempt, max) => {
        const text = this.env.t('live.reconnecting', { attempt, max });
        this.store.set({ note: text });
        this.show('connecting', text);
      },
      onGiveUp: (attempts, last) =>
        void this.end('', () => this.fail(last ? `${this.env.t('live.reconnectFailed')}\n\n${sessionFailure(last, this.env.t, 'live').message}` : this.env.t('live.reconnectFailedDetail', { attempts }))),
    });
  }

  // ---- stop, cancel, sleep, clear ----
  // Ends what runs: the session machine stops, the captures and the session are torn down with
  // `reason` (none: a graceful close), then `after` words the outcome.
  private end(reason: string | undefined, after: () => void, options: { drain?: boolean } = {}): Promise<void> {
    return (this.ending = this.endNow(reason, after, options));
  }

  private async endNow(reason: string | undefined, after: () => void, { drain = false }: { drain?: boolean }): Promise<void> {
    this.startTimer.clear();
    const ending = this.machine.retire();
    this.machine.dispatch('stop');
    this.clock.stop();
    if (drain) this.drainGeneration = ending;
    try {
      await this.tearDown(reason || undefined);
      if (drain) this.intake.flush();
    } finally {
      this.drainGeneration = null;
    }
    after();
    this.machine.dispatch('stopped');
  }

  async stop({ reason, quiet = false }: { reason?: string; quiet?: boolean } = {}): Promise<void> {
    if (this.machine.phase.kind === 'stopping') return;
    this.setNote('');
    if (!quiet) this.show('stopping', this.env.t('live.stopping'));
    // A plain stop closes the session gracefully: the finals it sends while closing still count.
    await this.end(reason, () => void (quiet || this.show('closed', this.env.t('live.stopped'))), { drain: reason === undefined });
  }

  // The main button while starting, and the start time-out.
  async abandonStart(why: 'cancel' | 'timeout' = 'cancel'): Promise<void> {
    if (this.machine.phase.kind !== 'starting') return;
    await this.end('live_start_canceled', () => (why === 'cancel' ? this.show('closed', this.env.t('live.stopped')) : this.fail(`${this.env.t('live.startTimeout')}\n\n${this.env.t('live.startTimeoutDetail')}`)));
  }

  async handleSleep(): Promise<void> {
    if (this.machine.phase.kind === 'idle' || this.machine.phase.kind === 'stopping') return;
    // A paired server keeps the session through the sleep; only its socket needs opening again.
    if (this.remote && isStreaming(this.machine.phase)) return this.scheduleReconnect();
    await this.end('system_sleep', () => this.fail(`${this.env.t('live.sleepInterrupted')}\n\n${this.env.t('live.sleepInterruptedDetail')}`));
  }

  async clear(): Promise<void> {
    await this.stop({ reason: 'live_reset', quiet: true });
    // A stop already running still delivers its last finals and words its outcome: clear after it.
    await this.ending;
    this.resetSessionData();
    this.statusNote = '';
    this.store.set({ captions: createCaptionState(), elapsedSeconds: 0, note: '', savedRecording: null });
  }

  dispose(): void {
    void this.stop({ reason: 'live_unmounted', quiet: true });
    this.conflictTimer.clear();
  }

  // Ends the captures, then the single source's realtime session, then gives capture back.
  private async tearDown(reason?: string): Promise<void> {
    const audio = this.audio;
    const client = this.machine.detach();
    this.audio = null;
    try {
      if (audio) await (reason ? audio.cancel() : audio.stop());
    } catch (error) {
      this.failWith(error);
    }
    if (client) await hangUp(client, reason, CLOSE_WAIT_MS);
    this.machine.release();
  }
}
