import type { Translate } from '../../shared/i18n';
import {
  claimCaptureOwnership,
  createCaptureTrack,
  currentCaptureOwner,
  LiveAudioSession,
  pruneRecordings,
  releaseCaptureOwnership,
  savedRecordingOf,
  type CaptureMode,
  type CaptureOptions,
  type CaptureOwnership,
  type CaptureTrack,
} from '../../shared/capture';
import { errorMessageOf } from './captureErrorText';
import {
  addCaptionDiagnostic,
  applyRealtimeEvent,
  createCaptionState,
  setCaptionConnectionState,
  startRealtimeSession,
  type CaptionConnectionState,
  type RealtimeCaptionState,
  type RealtimeEvent,
  type RealtimeSessionClient,
  type RemoteRealtimeRoute,
  type StartRealtimeOptions,
} from '../../shared/realtime';
import { DaemonClientError, describeDaemonError } from '../../shared/kernel';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { withDaemonRetry } from '../daemon/retryOnce';
import { MeetingClock, type MeetingSource } from './meetingClock';
import { CLOSE_WAIT_MS, meetingTrack } from './meetingTrack';
import { addSpeakerIntervals, type SpeakerIntervals } from './speakerIntervals';

// The live-captions session: start, capture, stream, reconnect and stop, guarded by generations
// so that nothing of an older session changes the current one.

export const START_TIMEOUT_MS = 30_000;
export const RECONNECT_DELAYS_MS = [1_000, 2_000, 4_000] as const;
export const CONFLICT_HINT_MS = 2_500;


export interface LiveSettings {
  // The chosen language, and whether the default model takes one.
  language: string;
  languageSpecified: boolean;
  inferenceThreads: number;
  executionTarget: string;
  wordTimestamps: boolean;
  // Null when the model cannot take realtime hot words.
  hotwords: string[] | null;
  cpuForcedDegraded: boolean;
  autoSaveRecording: boolean;
  dictationActive: boolean;
}

export interface LiveEnv {
  t: Translate;
  requireKernel?: () => Promise<DaemonEndpoint>;
  reviveKernel?: () => Promise<DaemonEndpoint>;
  resolveModel: (endpoint: DaemonEndpoint) => Promise<string>;
  // In the client role the paired server runs the session: its served model, over its socket.
  remote?: () => RemoteRealtimeRoute | null;
  settings: () => LiveSettings;
  startSession?: (options: StartRealtimeOptions) => Promise<RealtimeSessionClient>;
  createTrack?: (source: MeetingSource, options: CaptureOptions) => CaptureTrack;
  invoke?: (cmd: string, args: Record<string, unknown>) => Promise<unknown>;
  onRecordingSaved?: (path: string, enrollable: boolean) => void;
  now?: () => number;
  schedule?: (run: () => void) => void;
}

export interface LiveSnapshot {
  mode: CaptureMode;
  active: boolean;
  starting: boolean;
  stopping: boolean;
  captions: RealtimeCaptionState;
  elapsedSeconds: number;
  note: string;
  conflict: boolean;
  savedRecording: string | null;
}

export class LiveCaptionsController {
  private snapshot: LiveSnapshot = {
    mode: 'mic',
    active: false,
    starting: false,
    stopping: false,
    captions: createCaptionState(),
    elapsedSeconds: 0,
    note: '',
    conflict: false,
    savedRecording: null,
  };
  private readonly listeners = new Set<() => void>();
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
  private reconnect = { attempts: 0, timer: null as ReturnType<typeof setTimeout> | null, lastError: null as string | null };
  private firstFrameAt: number | null = null;
  private recordingOffsetMs = 0;
  private measureOffset = false;
  private queue: RealtimeEvent[] = [];
  private flushQueued = false;
  private startTimer: ReturnType<typeof setTimeout> | null = null;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private conflictTimer: ReturnType<typeof setTimeout> | null = null;
  private statusNote = '';
  readonly intervals: SpeakerIntervals = new Map();

  constructor(private readonly env: LiveEnv) {}

  // ---- view side ----
  getSnapshot = (): LiveSnapshot => this.snapshot;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<LiveSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private captions(update: (s: RealtimeCaptionState) => RealtimeCaptionState): void {
    this.set({ captions: update(this.snapshot.captions) });
  }

  private show(state: CaptionConnectionState, message?: string): void {
    this.captions((s) => setCaptionConnectionState(s, state, message));
  }

  private fail(message: string): void {
    this.captions((s) => ({ ...addCaptionDiagnostic(s, 'error', message), connectionState: 'error' }));
  }

  private setNote(note: string): void {
    this.statusNote = note;
    this.set({ note });
  }

  setMode(mode: CaptureMode): void {
    if (this.snapshot.active || this.snapshot.starting) return;
    this.set({ mode });
  }

  private get t(): Translate {
    return this.env.t;
  }

  private get now(): number {
    return (this.env.now ?? Date.now)();
  }

  // ---- start ----
  async start(): Promise<void> {
    const s = this.snapshot;
    if (s.active || s.starting || s.stopping) return;
    const settings = this.env.settings();
    if (settings.dictationActive || currentCaptureOwner() === 'dictation') {
      this.showConflict();
      return;
    }
    const token = claimCaptureOwnership('live');
    if (!token) {
      this.showConflict();
      return;
    }
    this.token = token;
    const startGen = ++this.startGeneration;
    const sessionGen = ++this.sessionGeneration;
    const superseded = () => startGen !== this.startGeneration;
    this.resetSessionData();
    this.set({ starting: true, active: false, elapsedSeconds: 0, captions: createCaptionState(), savedRecording: null });
    this.setNote('');
    this.startTimer = setTimeout(() => void this.abandonStart('timeout'), START_TIMEOUT_MS);
    try {
      this.remote = this.env.remote?.() ?? null;
      const endpoint = this.remote ? null : await this.endpoint();
      if (superseded()) throw new Superseded();
      const model = this.remote ? await this.remote.servedModel() : await this.model(endpoint!);
      if (superseded()) throw new Superseded();
      const hotwords = settings.hotwords ?? [];
      this.params = { model, hotwords, sessionId: undefined };
      this.kernel = endpoint;
      const notes: string[] = [];
      if (settings.language && settings.language !== 'auto') notes.push(this.t('live.sessionLanguage', { language: settings.language }));
      if (settings.hotwords === null) notes.push(this.t('live.hotwordsDisabled'));
      else if (hotwords.length > 0) notes.push(this.t('live.sessionHotwords', { count: hotwords.length }));
      this.setNote(notes.join(' '));
      this.captions(() => setCaptionConnectionState(createCaptionState(), 'connecting', this.t('live.connecting', { model })));
      if (this.snapshot.mode === 'meeting') await this.startMeeting(sessionGen, superseded);
      else await this.startSingle(sessionGen, superseded);
      if (superseded()) throw new Superseded();
      this.set({ active: true });
      this.startClock();
      this.show('capturing', this.t('live.capturing'));
    } catch (error) {
      await this.startFailed(error, superseded());
    } finally {
      if (startGen === this.startGeneration) this.disarmStart();
      if (startGen === this.startGeneration) this.set({ starting: false });
    }
  }

  private showConflict(): void {
    if (this.conflictTimer) clearTimeout(this.conflictTimer);
    this.set({ conflict: true });
    this.conflictTimer = setTimeout(() => this.set({ conflict: false }), CONFLICT_HINT_MS);
  }

  private resetSessionData(): void {
    this.intervals.clear();
    this.firstFrameAt = null;
    this.recordingOffsetMs = 0;
    this.measureOffset = false;
    this.queue = [];
    this.reconnect = { attempts: 0, timer: null, lastError: null };
  }

  private async endpoint(): Promise<DaemonEndpoint> {
    if (!this.env.requireKernel) throw new DaemonClientError(this.t('live.daemonNotReady'), this.t('live.daemonNotReadyDetail'));
    return this.env.requireKernel();
  }

  private async model(endpoint: DaemonEndpoint): Promise<string> {
    const { result } = await withDaemonRetry(async () => endpoint, (e) => this.env.resolveModel(e), { reviveEndpoint: this.env.reviveKernel, policy: 'read-only' });
    return result;
  }

  // Every realtime start is preceded by one log line naming what it runs.
  private sessionOptions(source: MeetingSource, handlers: StartRealtimeOptions['handlers'], baseUrl: string, signal?: AbortSignal): StartRealtimeOptions {
    const s = this.env.settings();
    const t = this.t;
    const executionTarget = s.cpuForcedDegraded ? 'cpu' : s.executionTarget || 'auto';
    void this.env.invoke?.('log_request_context', { feature: 'live', model: this.params.model, executionTarget }).catch(() => undefined);
    return {
      baseUrl,
      transport: this.remote ? 'remote' : 'local',
      ...(this.remote ? { socketFactory: this.remote.socketFactory } : {}),
      handlers,
      signal,
      session: {
        model: this.params.model,
        sessionId: this.params.sessionId,
        language: s.languageSpecified && s.language && s.language !== 'auto' ? s.language : undefined,
        sourceName: t(source === 'mic' ? 'live.sourceMic' : 'live.sourceSystem'),
        inferenceThreads: s.inferenceThreads,
        executionTarget: s.executionTarget,
        cpuForcedDegraded: s.cpuForcedDegraded,
        hotwords: this.params.hotwords,
        partialResultsPreferred: true,
        wordTimestampsPreferred: s.wordTimestamps,
        anonymousSpeakers: true,
      },
      errors: {
        startFailed: { message: 'Realtime session could not start.', code: 'realtime_start_failed' },
        openTimeout: { message: t('live.openTimeout'), diagnostic: t('live.startTimeoutDetail') },
        closedBeforeStart: { message: t('live.closedBeforeStart'), diagnostic: t('live.closedBeforeStartDetail') },
        socketError: { message: t('live.websocketFailed'), diagnostic: t('live.openTimeoutDetail') },
      },
    };
  }

  // A realtime session for the single source, through the revival wrapper: the start's kernel
  // first, the root's current one on a reconnect.
  private async openSession(sessionGen: number, source: MeetingSource, first: boolean): Promise<RealtimeSessionClient> {
    const startSession = this.env.startSession ?? startRealtimeSession;
    let client: RealtimeSessionClient | null = null;
    const handlers = this.handlersFor(sessionGen, () => client !== null && client === this.client, (e) => e);
    if (this.remote) {
      client = await startSession(this.sessionOptions(source, handlers, ''));
      return client;
    }
    const kernel = this.kernel;
    const current = first && kernel ? async () => kernel : () => this.endpoint();
    const { result, endpoint } = await withDaemonRetry(current, (e) => startSession(this.sessionOptions(source, handlers, e.url)), {
      reviveEndpoint: this.env.reviveKernel,
      policy: 'session-connect',
    });
    this.kernel = endpoint;
    client = result;
    return result;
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
    const track = this.captureTrack(sessionGen, source, true, (frame) => this.sendFrame(sessionGen, frame));
    this.audio = new LiveAudioSession([track]);
    await this.audio.start();
  }

  private async startMeeting(sessionGen: number, superseded: () => boolean): Promise<void> {
    this.show('requesting-permission', this.t('live.requestMeeting'));
    const clock = new MeetingClock(this.now);
    const tracks = (['mic', 'system'] as const).map((source) => this.meetingTrack(sessionGen, source, clock));
    this.audio = new LiveAudioSession(tracks);
    await this.audio.start();
    if (superseded()) throw new Superseded();
  }

  private meetingTrack(sessionGen: number, source: MeetingSource, clock: MeetingClock): CaptureTrack {
    const startSession = this.env.startSession ?? startRealtimeSession;
    return meetingTrack({
      source,
      connect: (signal) => {
        // A Meeting Mode track that ends stops the meeting; it never reconnects.
        const handlers = this.handlersFor(sessionGen, () => false, (e) => clock.transform(source, e));
        return startSession(this.sessionOptions(source, handlers, this.kernel?.url ?? '', signal));
      },
      capture: (onFrame) => this.captureTrack(sessionGen, source, false, onFrame),
      onFirstFrame: () => clock.markFirstFrame(source, this.now),
      current: () => sessionGen === this.sessionGeneration,
      onSendFailed: (error) => void this.sendFailed(sessionGen, error),
    });
  }

  private captureTrack(sessionGen: number, source: MeetingSource, enrollable: boolean, onFrame: (frame: Int16Array) => void): CaptureTrack {
    const s = this.env.settings();
    const label = s.autoSaveRecording || enrollable ? (source === 'mic' ? 'live' : 'system') : undefined;
    const options: CaptureOptions = {
      onFrame: (frame) => {
        if (sessionGen === this.sessionGeneration) onFrame(frame);
      },
      onDiagnostic: (text) => this.captureDiagnostic(sessionGen, text, enrollable),
      onError: (error) => {
        if (sessionGen !== this.sessionGeneration) return;
        this.fail(errorMessageOf(error, this.t));
        void this.stop({ reason: 'capture_error', quiet: true });
      },
      recordLabel: label,
    };
    return (this.env.createTrack ?? createCaptureTrack)(source, options);
  }

  private captureDiagnostic(sessionGen: number, text: string, enrollable: boolean): void {
    const saved = savedRecordingOf(text);
    if (saved) {
      this.env.onRecordingSaved?.(saved.path, enrollable);
      if (this.env.invoke) void pruneRecordings(this.env.invoke, { force: true });
      // Right after Stop the recording still belongs to the session just ended.
      if (sessionGen >= this.sessionGeneration - 1) this.set({ savedRecording: saved.path });
    }
    if (sessionGen === this.sessionGeneration || saved) this.captions((s) => addCaptionDiagnostic(s, 'info', text));
  }

  private sendFrame(sessionGen: number, frame: Int16Array): void {
    if (sessionGen !== this.sessionGeneration || !this.client || this.reconnect.timer) return;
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
    if (sessionGen !== this.sessionGeneration || this.snapshot.stopping) return;
    this.fail(error instanceof Error ? error.message : String(error));
    await this.stop({ reason: 'capture_error', quiet: true });
  }

  // ---- events and connection states ----
  private handlersFor(sessionGen: number, adopted: () => boolean, through: (e: RealtimeEvent) => RealtimeEvent): NonNullable<StartRealtimeOptions['handlers']> {
    return {
      onEvent: (raw) => {
        if (!this.accepts(sessionGen)) return;
        const event = through(raw);
        this.reconnect.attempts = 0;
        if (typeof event.session_id === 'string' && event.session_id && this.snapshot.mode !== 'meeting') this.params.sessionId = event.session_id;
        this.queue.push(event);
        if (event.type === 'error' && event.recoverable !== true) {
          this.flush(sessionGen);
          const message = typeof event.message === 'string' && event.message ? event.message : 'Realtime daemon returned an unknown error event.';
          void this.env.invoke?.('log_ui_error', { source: 'live', message, diagnostic: typeof event.code === 'string' && event.code ? event.code : 'unknown' }).catch(() => undefined);
          void this.stop({ reason: 'realtime_error', quiet: true });
          return;
        }
        this.scheduleFlush(sessionGen);
      },
      onDiagnostic: (text) => {
        if (sessionGen === this.sessionGeneration) this.captions((s) => addCaptionDiagnostic(s, 'info', text));
      },
      onStateChange: (state) => {
        if (sessionGen !== this.sessionGeneration) return;
        if (state === 'connecting') {
          this.show('connecting');
          return;
        }
        if (state !== 'closed' && state !== 'error') return;
        if (this.snapshot.stopping) return;
        if (this.snapshot.mode === 'meeting' && this.snapshot.active) {
          this.fail(this.t('live.meetingTrackEnded'));
          void this.stop({ reason: 'meeting_track_ended', quiet: true });
        } else if (this.snapshot.active) {
          if (adopted()) this.scheduleReconnect();
        } else if (state === 'error') {
          this.fail(this.t('live.websocketFailedDetail'));
        } else if (this.snapshot.captions.connectionState !== 'error') {
          this.show('closed');
        }
      },
    };
  }

  private accepts(sessionGen: number): boolean {
    return sessionGen === this.sessionGeneration || sessionGen === this.drainGeneration;
  }

  private scheduleFlush(sessionGen: number): void {
    if (this.flushQueued) return;
    this.flushQueued = true;
    const schedule = this.env.schedule ?? ((run: () => void) => requestAnimationFrame(run));
    schedule(() => {
      this.flushQueued = false;
      this.flush(sessionGen);
    });
  }

  private flush(sessionGen: number): void {
    const events = this.queue;
    this.queue = [];
    if (!this.accepts(sessionGen) || events.length === 0) return;
    let state = this.snapshot.captions;
    for (const e of events) state = applyRealtimeEvent(state, e);
    addSpeakerIntervals(this.intervals, state.captionLines, new Set(events.map((e) => e.event_id)), this.recordingOffsetMs);
    this.set({ captions: state });
  }

  // ---- reconnect ----
  private scheduleReconnect(): void {
    if (this.reconnect.timer || this.snapshot.stopping) return;
    const max = RECONNECT_DELAYS_MS.length;
    if (this.reconnect.attempts >= max) {
      void this.giveUp();
      return;
    }
    const attempt = ++this.reconnect.attempts;
    const text = this.t('live.reconnecting', { attempt, max });
    const restore = this.statusNote;
    this.set({ note: text });
    this.show('connecting', text);
    const sessionGen = this.sessionGeneration;
    this.reconnect.timer = setTimeout(() => {
      void (async () => {
        const old = this.client;
        this.client = null;
        old?.disconnect();
        try {
          const next = await this.openSession(sessionGen, this.snapshot.mode as MeetingSource, false);
          this.reconnect.timer = null;
          if (sessionGen !== this.sessionGeneration || this.snapshot.stopping) {
            next.disconnect();
            return;
          }
          this.client = next;
          this.measureOffset = true;
          this.set({ note: restore });
          this.show('capturing', this.t('live.capturing'));
        } catch (error) {
          this.reconnect.timer = null;
          if (sessionGen !== this.sessionGeneration || this.snapshot.stopping) return;
          this.reconnect.lastError = error instanceof Error ? error.message : String(error);
          this.scheduleReconnect();
        }
      })();
    }, RECONNECT_DELAYS_MS[attempt - 1]);
  }

  private async giveUp(): Promise<void> {
    if (this.snapshot.stopping) return;
    const attempts = this.reconnect.attempts;
    const last = this.reconnect.lastError;
    this.set({ stopping: true });
    this.sessionGeneration++;
    this.leaveActive();
    await this.tearDown();
    this.fail(last ? `${this.t('live.reconnectFailed')}\n\n${last}` : this.t('live.reconnectFailedDetail', { attempts }));
    this.set({ stopping: false });
  }

  // ---- stop, cancel, sleep, clear ----
  async stop({ reason, quiet = false }: { reason?: string; quiet?: boolean } = {}): Promise<void> {
    if (this.snapshot.stopping) return;
    this.set({ stopping: true });
    this.cancelReconnect();
    const ending = this.sessionGeneration++;
    this.leaveActive();
    this.setNote('');
    if (!quiet) this.show('stopping', this.t('live.stopping'));
    // A plain stop closes the session gracefully: the finals it sends while closing still count.
    if (reason === undefined) this.drainGeneration = ending;
    try {
      await this.tearDown(reason);
      if (reason === undefined) this.flush(ending);
    } finally {
      this.drainGeneration = null;
    }
    if (!quiet) this.show('closed', this.t('live.stopped'));
    this.set({ stopping: false });
  }

  // The main button while starting, and the start time-out.
  async abandonStart(why: 'cancel' | 'timeout' = 'cancel'): Promise<void> {
    if (!this.snapshot.starting || this.snapshot.stopping) return;
    this.startGeneration++;
    this.sessionGeneration++;
    this.disarmStart();
    this.set({ stopping: true, starting: false, active: false });
    await this.tearDown('live_start_canceled');
    if (why === 'cancel') this.show('closed', this.t('live.stopped'));
    else this.fail(`${this.t('live.startTimeout')}\n\n${this.t('live.startTimeoutDetail')}`);
    this.set({ stopping: false });
  }

  async handleSleep(): Promise<void> {
    if (!this.snapshot.starting && !this.snapshot.active) return;
    if (this.snapshot.stopping) return;
    this.startGeneration++;
    this.sessionGeneration++;
    this.disarmStart();
    this.set({ stopping: true, starting: false });
    this.leaveActive();
    await this.tearDown('system_sleep');
    this.fail(`${this.t('live.sleepInterrupted')}\n\n${this.t('live.sleepInterruptedDetail')}`);
    this.set({ stopping: false });
  }

  async clear(): Promise<void> {
    await this.stop({ reason: 'live_reset', quiet: true });
    this.resetSessionData();
    this.statusNote = '';
    this.set({ captions: createCaptionState(), elapsedSeconds: 0, note: '', savedRecording: null });
  }

  dispose(): void {
    void this.stop({ reason: 'live_unmounted', quiet: true });
    if (this.conflictTimer) clearTimeout(this.conflictTimer);
  }

  private async startFailed(error: unknown, superseded: boolean): Promise<void> {
    // The cancel that replaced this start already tore down what it had set up.
    if (error instanceof Superseded || superseded) return;
    this.sessionGeneration++;
    await this.tearDown('live_start_failed');
    this.leaveActive();
    if (error instanceof DaemonClientError) {
      const described = describeDaemonError(error, this.t, 'live');
      this.fail(described.diagnostic ? `${described.message}\n\n${described.diagnostic}` : described.message);
    } else this.fail(errorMessageOf(error, this.t));
  }

  private leaveActive(): void {
    if (this.clockTimer) clearInterval(this.clockTimer);
    this.clockTimer = null;
    this.set({ active: false });
  }

  private cancelReconnect(): void {
    if (this.reconnect.timer) clearTimeout(this.reconnect.timer);
    this.reconnect.timer = null;
  }

  private disarmStart(): void {
    if (this.startTimer) clearTimeout(this.startTimer);
    this.startTimer = null;
  }

  private startClock(): void {
    const began = this.now;
    this.clockTimer = setInterval(() => this.set({ elapsedSeconds: Math.floor((this.now - began) / 1000) }), 1_000);
  }

  // Ends the captures, then the single source's realtime session, then gives capture back.
  private async tearDown(reason?: string): Promise<void> {
    this.cancelReconnect();
    const audio = this.audio;
    const client = this.client;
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

// A start that a newer start or a cancel replaced.
class Superseded extends Error {}
