import type { TextKey, Translate } from '../../shared/i18n';
import { captureErrorKey, textProviderFailureText } from '../errors/errorCodes';
import { CaptureError, claimCaptureOwnership, isCaptureError, MicrophoneCapture, releaseCaptureOwnership, savedRecordingOf, type CaptureOptions, type CaptureOwnership } from '../../shared/capture';
import { applyRealtimeEvent, captionPlainText, createCaptionState, startRealtimeSession } from '../../shared/realtime';
import type { RealtimeCaptionState, RealtimeEvent, RealtimeSessionClient, RemoteRealtimeRoute, StartRealtimeOptions } from '../../shared/realtime';
import { describeDaemonError, DaemonClientError } from '../../shared/kernel';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { withDaemonRetry } from '../daemon/retryOnce';
import { insertFinalText, type InsertOutcome } from './insertion';
import type { TransformRunner } from './dictationTransform';
import { LiveInserter } from './liveInsert';
import { dictationModelPlan } from './modelPlan';
import { autoDismissDelay, noTextMessageKey, QUICK_TAP_MS, shortcutAction, stopDecision, type CrashSignal, type DictationState, type FinaliseReason, type StopDecision } from './sessionRules';
import type { SessionOutcome } from './selfHeal';
import { isTornDown } from './teardown';
import { joinCaptionLines, stripTrailingPunctuation } from './textAssembly';

// One dictation session at a time: shortcut to microphone to realtime session to inserted text.
// Every asynchronous step holds the generation it began in and gives up once that is stale.

export const FRAME_BUFFER_LIMIT = 250;
export const NO_FRAME_TIMEOUT_MS = 3_000;
export const FINALISE_WAIT_MS = 8_000;
export const FINALISE_WAIT_AFTER_LOAD_MS = 45_000;
export const FINALISE_POLL_MS = 80;
export const WARMUP_WAIT_MS = 5_000;


export interface DictationSettings {
  pushToTalk: boolean;
  language: string;
  languageSpecified: boolean;
  inferenceThreads: number;
  executionTarget: string;
  wordTimestamps: boolean;
  // The hot-word list when the hot-words switch is on, else empty.
  hotwords: string[];
  hotwordsSupported: boolean;
  partialsAvailable: boolean;
  liveStream: boolean;
  liveInsert: boolean;
  stripPunctuation: boolean;
  // A dictation text-transform profile is chosen: the text is typed once, after the transform.
  transformChosen: boolean;
  autoSaveRecording: boolean;
  microphoneId: string;
  kernelReady: boolean;
  noModelGuidance: boolean;
  runtimeModelUnavailable: boolean;
  blockedByLiveCaptions: boolean;
  blockedByTranscription: boolean;
}

export interface DictationCapture {
  start: () => Promise<void>;
  stop: () => Promise<void>;
}

export interface DictationEnv {
  t: Translate;
  settings: () => DictationSettings;
  requireKernel?: () => Promise<DaemonEndpoint>;
  reviveKernel?: () => Promise<DaemonEndpoint>;
  // The pull the kernel has loaded; empty when it names none.
  resolveModel: (endpoint: DaemonEndpoint) => Promise<string>;
  // In the client role the paired server runs the session; no local kernel is asked.
  remote?: () => RemoteRealtimeRoute | null;
  // The pull a session should run given the loaded one (the host's rule over its model list).
  targetModel?: (loaded: string) => string;
  switchModel?: (pull: string) => Promise<unknown>;
  transform?: TransformRunner;
  onRecordingSaved?: (path: string, capturedAtSec: number) => void;
  prewarm?: (endpoint: DaemonEndpoint, model: string) => Promise<unknown>;
  startSession?: (options: StartRealtimeOptions) => Promise<RealtimeSessionClient>;
  createCapture?: (options: CaptureOptions) => DictationCapture;
  insert?: (text: string, live: LiveInserter | null) => Promise<InsertOutcome | null>;
  liveSend?: ConstructorParameters<typeof LiveInserter>[1];
  invoke?: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  log?: (line: string) => void;
  onOutcome?: (outcome: SessionOutcome) => void;
  now?: () => number;
}

export interface DictationView {
  state: DictationState;
  words: string[];
  text: string;
  detail: string | null;
  liveInsert: boolean;
}

// A capture and the frames it gathered before a session took it over.
interface HeldCapture {
  capture: DictationCapture;
  started: Promise<void>;
  frames: Int16Array[];
  gotFrame: boolean;
  onFrame: ((frame: Int16Array) => void) | null;
  onError: ((error: CaptureError) => void) | null;
}

const NO_FRAMES = () => new CaptureError('mic', 'no_frames', 'Microphone did not deliver audio frames.', 'The input stream started but produced no PCM frames before timeout.');

function pushBounded(frames: Int16Array[], frame: Int16Array): void {
  frames.push(frame);
  if (frames.length > FRAME_BUFFER_LIMIT) frames.shift();
}

class Stale extends Error {}

export class DictationController {
  private view: DictationView = { state: 'idle', words: [], text: '', detail: null, liveInsert: false };
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private token: CaptureOwnership | null = null;
  private held = false;
  private pressedAt = 0;
  private quickTap = false;
  private modelLoaded = false;
  private sessionStartMs = 0;
  private cpuForcedDegraded = false;
  private client: RealtimeSessionClient | null = null;
  private audioOpen = false;
  private sessionClosed = true;
  private cleanClose = false;
  private frameSync = false;
  private captions: RealtimeCaptionState = createCaptionState();
  private pending: Int16Array[] = [];
  private capture: HeldCapture | null = null;
  private queued: HeldCapture | null = null;
  private restartQueued = false;
  private stripSnapshot = false;
  private finalInserted = false;
  private stopping = false;
  private starting = false;
  private dismissTimer: ReturnType<typeof setTimeout> | null = null;
  private noFrameTimer: ReturnType<typeof setTimeout> | null = null;
  private wake: (() => void) | null = null;
  private transformAbort: AbortController | null = null;
  private disposed = false;
  readonly live: LiveInserter;

  constructor(private readonly env: DictationEnv) {
    this.live = new LiveInserter(() => this.view.text, env.liveSend);
  }

  // ---- view side ----
  getView = (): DictationView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  // The watchdog of the host asks whether a capture outlived its session.
  get restartIsQueued(): boolean {
    return this.restartQueued;
  }

  private set(patch: Partial<DictationView>): void {
    if (patch.state !== undefined && patch.state !== this.view.state) this.starting = false;
    this.view = { ...this.view, ...patch };
    const s = this.view.state;
    if ((s === 'idle' || s === 'conflict') && !this.starting && !this.restartQueued) this.releaseToken();
    for (const l of [...this.listeners]) l();
  }

  // Read afresh after an await, where another step may have moved the state on.
  private stateNow(): DictationState {
    return this.view.state;
  }

  private get now(): number {
    return (this.env.now ?? Date.now)();
  }

  private log(line: string): void {
    (this.env.log ?? console.info)(line);
  }

  private call(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    return this.env.invoke ? this.env.invoke(cmd, args) : Promise.resolve(null);
  }

  private releaseToken(): void {
    releaseCaptureOwnership(this.token);
    this.token = null;
  }

  // ---- shortcut ----
  handleShortcut(pressed: boolean, options: { suppressed?: boolean } = {}): void {
    if (this.disposed) return;
    this.held = pressed;
    if (pressed) this.pressedAt = this.now;
    const state = this.view.state;
    if (options.suppressed && state === 'idle') return;
    const s = this.env.settings();
    const action = shortcutAction({ state, pressed, pushToTalk: s.pushToTalk, liveCaptionsActive: s.blockedByLiveCaptions, heldMs: this.now - this.pressedAt });
    switch (action) {
      case 'conflict':
        this.set({ state: 'conflict', words: [], text: '', detail: null });
        return;
      case 'start':
        void this.start();
        return;
      case 'dismiss-start':
        this.dismiss();
        void this.start();
        return;
      case 'queue-restart':
        this.restartQueued = true;
        this.openQueued();
        return;
      case 'cancel-start':
        this.cancelLoading();
        return;
      case 'quick-stop':
        this.quickTap = true;
        void this.stop();
        return;
      case 'stop':
        void this.stop();
        return;
      case 'dismiss':
        this.dismiss();
        return;
      case 'none':
        return;
    }
  }

  // A mode change or the dictation page going away ends what runs.
  endListening(): void {
    if (this.view.state === 'listening') void this.stop();
  }

  setDisabled(disabled: boolean): void {
    if (!disabled) return;
    if (this.view.state === 'listening') void this.stop();
    else if (this.view.state === 'modelLoading') this.cancelLoading();
  }

  private cancelLoading(): void {
    this.dropQueued();
    this.dismiss();
  }

  dismiss(): void {
    this.abortTransform();
    this.clearDismiss();
    this.live.deactivate();
    this.set({ state: 'idle', words: [], text: '', detail: null, liveInsert: false });
  }

  private abortTransform(): void {
    this.transformAbort?.abort();
    this.transformAbort = null;
  }

  private armDismiss(): void {
    this.clearDismiss();
    this.dismissTimer = setTimeout(() => this.dismiss(), autoDismissDelay(this.view.state));
  }

  private clearDismiss(): void {
    if (this.dismissTimer) clearTimeout(this.dismissTimer);
    this.dismissTimer = null;
  }

  private refuse(log: string, key: TextKey): void {
    this.dropQueued();
    this.log(log);
    this.set({ state: 'failed', words: [], text: '', detail: this.env.t(key) });
    this.armDismiss();
  }

  // ---- start ----
  async start(): Promise<void> {
    if (this.view.state !== 'idle' || this.starting || this.disposed) return;
    const s = this.env.settings();
    if (s.runtimeModelUnavailable) return this.refuse('dictation start blocked: installed local model is unavailable to the daemon', 'bubble.modelUnavailable');
    if (s.noModelGuidance) return this.refuse('dictation start blocked: no local model is installed', 'bubble.installModel');
    if (!this.token) {
      this.token = claimCaptureOwnership('dictation');
      if (!this.token) {
        this.dropQueued();
        this.set({ state: 'conflict', words: [], text: '', detail: null });
        return;
      }
    }
    this.abortTransform();
    this.starting = true;
    if (s.blockedByTranscription) return this.refuse('dictation start blocked: a file transcription is holding the native session', 'bubble.engineBusy');
    this.modelLoaded = false;
    this.sessionStartMs = this.now;
    this.cpuForcedDegraded = false;
    void this.call('daemon_crash_signal').then(
      (signal) => void (this.cpuForcedDegraded = (signal as CrashSignal | null)?.cpuForcedDegraded === true),
      () => undefined,
    );
    this.quickTap = false;
    void this.call('desktop_log_stage', { component: 'pill', stage: 'press' }).catch(() => undefined);

    if (!s.kernelReady && !this.env.remote?.()) {
      this.set({ state: 'modelLoading', words: [], text: '', detail: null });
      if (!this.env.requireKernel) return this.armDismiss();
      this.openQueued();
      try {
        await this.env.requireKernel();
      } catch (error) {
        this.dropQueued();
        this.set({ state: 'failed', detail: this.errorText(error) });
        this.armDismiss();
        this.env.onOutcome?.('start-failed');
        return;
      }
      if (this.stateNow() !== 'modelLoading') return this.dropQueued();
      if (this.env.settings().pushToTalk && !this.held && this.now - this.pressedAt < QUICK_TAP_MS) {
        this.quickTap = true;
        this.dropQueued();
        this.dismiss();
        return;
      }
      this.modelLoaded = true;
    }
    const gen = ++this.generation;
    await this.openSession(gen);
  }

  private async openSession(gen: number): Promise<void> {
    const stale = () => gen !== this.generation || this.disposed;
    let held: HeldCapture | null = null;
    try {
      const remote = this.env.remote?.() ?? null;
      const target = remote ? { endpoint: null, model: await remote.servedModel() } : await this.localTarget(stale);
      if (target === null) return;
      if (stale()) throw new Stale();
      const { endpoint, model } = target;
      const warm = endpoint ? this.env.prewarm?.(endpoint, model).catch(() => undefined) : undefined;
      const s = this.env.settings();
      this.stripSnapshot = s.stripPunctuation;
      const partials = s.liveStream && s.partialsAvailable;
      const liveOn = partials && s.liveInsert && !s.transformChosen;
      this.live.activate(liveOn);
      let hotwords = uniqueHotwords(s.hotwords);
      const detail = hotwords.length > 0 && !s.hotwordsSupported ? this.env.t('bubble.hotwordsUnsupported') : null;
      if (detail) hotwords = [];
      this.set({ state: 'listening', words: [], text: '', detail, liveInsert: liveOn });
      const executionTarget = this.cpuForcedDegraded ? 'cpu' : s.executionTarget || 'auto';
      void this.call('log_request_context', { feature: 'dictation', model, executionTarget }).catch(() => undefined);
      this.captions = createCaptionState();
      this.audioOpen = false;
      this.sessionClosed = false;
      this.cleanClose = false;
      this.finalInserted = false;
      this.frameSync = false;

      held = this.adoptCapture(gen);
      this.capture = held;
      const captureStarted = held.started.then(() => this.armNoFrames(gen, held!));
      if (warm) await Promise.race([warm, new Promise((r) => setTimeout(r, WARMUP_WAIT_MS))]);
      const startSession = this.env.startSession ?? startRealtimeSession;
      const sessionStarted = stale()
        ? Promise.reject(new Stale())
        : !endpoint
          ? startSession(this.sessionOptions(gen, '', model, partials, hotwords, remote))
          : withDaemonRetry(async () => endpoint, (e) => startSession(this.sessionOptions(gen, e.url, model, partials, hotwords, null)), {
              reviveEndpoint: this.env.reviveKernel,
              policy: 'session-connect',
            }).then(({ result }) => result);
      const [cap, ses] = await Promise.allSettled([captureStarted, sessionStarted]);
      if (ses.status === 'fulfilled') {
        if (stale()) {
          ses.value.sendSessionCancel('dictation_start_failed');
          ses.value.disconnect();
        } else this.client = ses.value;
      }
      if (cap.status === 'rejected') throw cap.reason;
      if (ses.status === 'rejected') throw ses.reason;
      if (stale()) throw new Stale();
      if (this.view.state !== 'listening') {
        void held.capture.stop().catch(() => undefined);
        this.dropClient('dictation_start_failed');
        return;
      }
      if (this.client?.getState() !== 'open') throw new Error('Realtime dictation socket closed before streaming microphone audio.');
      this.audioOpen = true;
      const frames = this.pending.splice(0);
      for (const f of frames) this.client.sendAudioFrame(f);
      if (this.env.settings().pushToTalk && !this.held) void this.stop();
    } catch (error) {
      if (error instanceof Stale) return;
      if (stale()) return;
      if (this.view.state === 'failed') return;
      this.clearNoFrames();
      if (held) void held.capture.stop().catch(() => undefined);
      this.capture = null;
      this.dropQueued();
      this.dropClient('dictation_start_failed');
      this.live.deactivate();
      this.set({ state: 'failed', text: '', words: [], detail: this.errorText(error), liveInsert: false });
      this.armDismiss();
      if (!isCaptureError(error)) this.env.onOutcome?.('start-failed');
    }
  }

  // The kernel runs another model than the one dictation needs: make it the default first.
  // Null when the start ended meanwhile (cancelled, quick tap) or was refused.
  private async switchModel(model: string, stale: () => boolean): Promise<DaemonEndpoint | null> {
    const s = this.env.settings();
    if (!this.env.switchModel || !this.env.requireKernel) {
      this.refuse('dictation start blocked: the model cannot be switched here', 'bubble.needModel');
      return null;
    }
    if (s.blockedByTranscription) {
      this.refuse(`dictation start blocked: need model switch to ${model} while a file transcription holds the native session`, 'bubble.engineBusy');
      return null;
    }
    this.dropQueued();
    this.set({ state: 'modelLoading', words: [], text: '', detail: null });
    this.log(`dictation ensuring model ${model} before opening mic`);
    await this.env.switchModel(model);
    const endpoint = await this.env.requireKernel();
    if (stale() || this.stateNow() !== 'modelLoading') return null;
    if (this.env.settings().pushToTalk && !this.held && this.now - this.pressedAt < QUICK_TAP_MS) {
      this.quickTap = true;
      this.dismiss();
      return null;
    }
    this.modelLoaded = true;
    return endpoint;
  }

  // The kernel and the model a local session runs, switching the model when dictation needs
  // another; null when the start was refused or given up.
  private async localTarget(stale: () => boolean): Promise<{ endpoint: DaemonEndpoint; model: string } | null> {
    if (!this.env.requireKernel) {
      this.refuse('dictation start blocked: no kernel to run a model', 'bubble.needModel');
      return null;
    }
    let endpoint = await this.env.requireKernel();
    const loaded = await withDaemonRetry(async () => endpoint, (e) => this.env.resolveModel(e), { reviveEndpoint: this.env.reviveKernel, policy: 'read-only' }).then(
      ({ result }) => result.trim(),
      () => '',
    );
    if (stale()) throw new Stale();
    const model = (this.env.targetModel?.(loaded) ?? loaded).trim();
    const plan = dictationModelPlan(model, loaded, this.env.settings().blockedByTranscription);
    if (plan === 'missing') {
      this.refuse('dictation start blocked: no model to run', 'bubble.needModel');
      return null;
    }
    if (plan === 'blocked-busy') {
      this.refuse(`dictation start blocked: need model switch to ${model} while a file transcription holds the native session`, 'bubble.engineBusy');
      return null;
    }
    if (plan === 'switch') {
      const switched = await this.switchModel(model, stale);
      if (!switched) return null;
      endpoint = switched;
    }
    return { endpoint, model };
  }

  private sessionOptions(gen: number, baseUrl: string, model: string, partials: boolean, hotwords: string[], remote: RemoteRealtimeRoute | null): StartRealtimeOptions {
    const s = this.env.settings();
    const t = this.env.t;
    return {
      baseUrl,
      transport: remote ? 'remote' : 'local',
      ...(remote ? { socketFactory: remote.socketFactory } : {}),
      handlers: {
        onEvent: (event) => this.onEvent(gen, event),
        onStateChange: () => this.wake?.(),
        onDiagnostic: (text) => {
          if (!text.startsWith('Realtime WebSocket closed ')) console.info(text);
        },
      },
      session: {
        model,
        language: s.languageSpecified && s.language && s.language !== 'auto' ? s.language : undefined,
        sourceName: 'Dictation',
        inferenceThreads: s.inferenceThreads,
        executionTarget: s.executionTarget,
        cpuForcedDegraded: this.cpuForcedDegraded,
        hotwords,
        partialResultsPreferred: partials,
        wordTimestampsPreferred: s.wordTimestamps,
      },
      errors: {
        startFailed: { message: 'Realtime dictation session could not start.', code: 'realtime_dictation_start_failed' },
        openTimeout: { message: 'Realtime dictation session did not start before microphone capture timed out.', diagnostic: 'The realtime handshake did not complete within the dictation start timeout.' },
        closedBeforeStart: { message: t('dictate.realtimeClosedBeforeStart'), diagnostic: t('dictate.realtimeClosedBeforeStartDetail') },
        socketError: { message: t('dictate.realtimeFailedBeforeStart'), diagnostic: t('dictate.realtimeFailedBeforeStartDetail') },
      },
    };
  }

  private onEvent(gen: number, event: RealtimeEvent): void {
    if (gen !== this.generation) return;
    if (event.type === 'session.capabilities') this.frameSync = (event as { capabilities?: { frame_sync_partials?: unknown } }).capabilities?.frame_sync_partials === true;
    this.captions = applyRealtimeEvent(this.captions, event);
    const lines = this.captions.captionLines.filter((l) => this.frameSync || l.isFinal).map((l) => l.text);
    let text = joinCaptionLines(lines);
    if (this.stripSnapshot) text = stripTrailingPunctuation(text);
    this.set({ text, words: wordsOf(this.captions) });
    if (this.live.active && this.frameSync) this.live.schedule();
    if (event.type === 'audio.input.started') this.audioOpen = true;
    if (event.type === 'session.closed') {
      this.sessionClosed = true;
      this.cleanClose = true;
    }
    this.wake?.();
  }

  // ---- capture ----
  private openCapture(): HeldCapture {
    const held: HeldCapture = { capture: null!, started: Promise.resolve(), frames: [], gotFrame: false, onFrame: null, onError: null };
    const options: CaptureOptions = {
      onFrame: (frame) => {
        held.gotFrame = true;
        if (held.onFrame) held.onFrame(frame);
        else pushBounded(held.frames, frame);
      },
      onError: (error) => {
        if (held.onError) held.onError(error);
        else this.closeUnadopted(held);
      },
      // A saved recording is offered to History, which links it to the entry this session makes.
      onDiagnostic: (text) => {
        const saved = savedRecordingOf(text, Math.floor(this.now / 1000));
        if (saved) this.env.onRecordingSaved?.(saved.path, saved.capturedAt);
      },
      recordLabel: this.env.settings().autoSaveRecording ? 'dictation' : undefined,
      deviceId: this.env.settings().microphoneId || undefined,
    };
    held.capture = (this.env.createCapture ?? ((o) => new MicrophoneCapture(o)))(options);
    held.started = held.capture.start();
    return held;
  }

  private closeUnadopted(held: HeldCapture): void {
    if (this.queued === held) this.queued = null;
    void held.capture.stop().catch(() => undefined);
  }

  // A capture opened while the kernel loads or the previous text is inserted, so that speech
  // right after the press is kept.
  private openQueued(): void {
    if (this.queued) return;
    const held = this.openCapture();
    this.queued = held;
    held.started.catch(() => this.closeUnadopted(held));
  }

  private dropQueued(): void {
    const held = this.queued;
    this.queued = null;
    if (held) void held.capture.stop().catch(() => undefined);
  }

  private adoptCapture(gen: number): HeldCapture {
    const held = this.queued ?? this.openCapture();
    this.queued = null;
    this.restartQueued = false;
    this.pending = held.frames;
    held.onFrame = (frame) => this.onFrame(gen, frame);
    held.onError = (error) => {
      if (gen === this.generation) this.abort(this.errorText(error));
    };
    return held;
  }

  private armNoFrames(gen: number, held: HeldCapture): void {
    if (held.gotFrame) return;
    this.clearNoFrames();
    this.noFrameTimer = setTimeout(() => {
      this.noFrameTimer = null;
      if (gen === this.generation && !held.gotFrame && this.capture === held && this.view.state === 'listening') this.abort(this.errorText(NO_FRAMES()));
    }, NO_FRAME_TIMEOUT_MS);
  }

  private clearNoFrames(): void {
    if (this.noFrameTimer) clearTimeout(this.noFrameTimer);
    this.noFrameTimer = null;
  }

  private onFrame(gen: number, frame: Int16Array): void {
    if (gen !== this.generation) return;
    this.clearNoFrames();
    if (!this.audioOpen || !this.client) {
      pushBounded(this.pending, frame);
      return;
    }
    try {
      this.client.sendAudioFrame(frame);
    } catch (error) {
      this.abort(this.errorText(error));
    }
  }

  private dropClient(reason: string): void {
    const client = this.client;
    this.client = null;
    if (!client) return;
    try {
      client.sendSessionCancel(reason);
    } catch {
      // The socket may be gone already.
    }
    client.disconnect();
  }

  // ---- stop ----
  async stop(): Promise<void> {
    if (this.stopping) return;
    this.stopping = true;
    const gen = this.generation;
    const limit = this.modelLoaded ? FINALISE_WAIT_AFTER_LOAD_MS : FINALISE_WAIT_MS;
    this.modelLoaded = false;
    this.set({ state: 'transcribing', detail: null });
    try {
      const { text, reason } = await this.finalise(gen, limit);
      const decide = (afterTransform = false): StopDecision =>
        stopDecision({ state: this.view.state, tornDown: isTornDown(), superseded: gen !== this.generation, reason, afterTransform });
      const decision = decide();
      this.log(`stop: decision=${decision} reason=${reason} generation=${gen}`);
      if (decision === 'insert' || decision === 'skip-terminal') this.env.onOutcome?.(reason);
      if (decision === 'skip-terminal') {
        this.fail(this.env.t('bubble.endedEarly'));
        return;
      }
      if (decision !== 'insert') return;
      if (!text) {
        if (this.quickTap) this.dismiss();
        else this.fail(await this.noTextMessage());
        return;
      }
      const transformed = await this.transformText(gen, text);
      const post = decide(true);
      if (post !== 'insert') {
        this.log(`stop: post-transform decision=${post} reason=${reason} generation=${gen}`);
        return;
      }
      const fallback = transformed.fallback?.message ?? null;
      if (transformed.fallback) {
        this.set({ detail: fallback });
        this.log(`dictation text transform fallback: code=${transformed.fallback.code}`);
      }
      const finalText = this.stripSnapshot ? stripTrailingPunctuation(transformed.text) : transformed.text;
      if (!finalText) {
        this.fail(await this.noTextMessage());
        return;
      }
      this.set({ state: 'inserting', text: finalText });
      if (this.finalInserted) {
        this.set({ state: 'inserted' });
        this.dismiss();
        return;
      }
      const live = this.live.active ? this.live : null;
      if (live) this.set({ liveInsert: false });
      if (decide(true) !== 'insert') return;
      this.finalInserted = true;
      const outcome = await (this.env.insert ?? insertFinalText)(finalText, live);
      if (!outcome) return;
      this.captions = createCaptionState();
      this.set({ state: outcome.state, detail: outcome.detail ?? fallback });
      if (outcome.state === 'inserted' || outcome.state === 'paste-dispatched') this.dismiss();
      else this.armDismiss();
    } catch (error) {
      this.fail(this.errorText(error));
    } finally {
      if (gen === this.generation) {
        this.client = null;
        this.capture = null;
        this.sessionClosed = true;
      }
      this.stopping = false;
      if (gen === this.generation) this.runQueuedRestart();
    }
  }

  // The user's dictation transform, when one runs; a failed one keeps the original text.
  private async transformText(gen: number, text: string): Promise<{ text: string; fallback?: { code: string; message: string } }> {
    const run = this.env.transform;
    if (!run) return { text };
    this.abortTransform();
    const abort = new AbortController();
    this.transformAbort = abort;
    try {
      const result = await run({ workflow: 'dictation', sourceId: `dictation:${gen}`, revision: 1, text, signal: abort.signal });
      if (result.status !== 'source_fallback') return { text: result.text };
      const error = result.track?.failure;
      const code = error?.sourceCode || error?.code || 'unknown';
      return { text, fallback: { code: error?.code || 'unknown', message: this.fallbackText(code) } };
    } catch {
      return { text, fallback: { code: 'unexpected_error', message: this.fallbackText('unexpected_error') } };
    } finally {
      if (this.transformAbort === abort) this.transformAbort = null;
    }
  }

  // Why the transform failed, in the interface language, and that the original went in instead.
  private fallbackText(code: string): string {
    return this.env.t('textTransform.originalInserted', { reason: textProviderFailureText(code, this.env.t) });
  }

  private fail(detail: string): void {
    this.set({ state: 'failed', detail });
    this.armDismiss();
  }

  private async finalise(gen: number, limitMs: number): Promise<{ text: string; reason: FinaliseReason }> {
    this.clearNoFrames();
    const capture = this.capture;
    if (capture) await capture.capture.stop().catch(() => undefined);
    const client = this.client;
    if (!client) this.sessionClosed = true;
    else {
      try {
        client.sendSessionClose();
      } catch {
        this.sessionClosed = true;
      }
    }
    const deadline = this.now + limitMs;
    try {
      for (;;) {
        if (gen !== this.generation || this.view.state === 'failed') return { text: '', reason: 'aborted' };
        const clientState = client?.getState();
        if (this.sessionClosed || clientState === 'closed' || clientState === 'error') {
          return { text: this.finalText(), reason: clientState !== 'error' && this.cleanClose ? 'closed-clean' : 'closed-abnormal' };
        }
        if (this.now >= deadline) return { text: this.finalText(), reason: 'timeout' };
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

  private finalText(): string {
    const lines = this.captions.captionLines;
    const finals = joinCaptionLines(lines.filter((l) => l.isFinal).map((l) => l.text)).trim();
    return finals || joinCaptionLines(lines.map((l) => l.text)).trim() || this.view.text.trim();
  }

  private async noTextMessage(): Promise<string> {
    try {
      const signal = (await this.call('daemon_crash_signal')) as CrashSignal | null;
      return this.env.t(noTextMessageKey(signal, this.sessionStartMs));
    } catch {
      return this.env.t('bubble.noText');
    }
  }

  private runQueuedRestart(): void {
    if (!this.restartQueued) return;
    if (isTornDown() || this.disposed) {
      this.restartQueued = false;
      this.dropQueued();
      return;
    }
    const s = this.env.settings();
    if (s.blockedByLiveCaptions || (s.pushToTalk && !this.held)) {
      this.restartQueued = false;
      this.dropQueued();
      this.dismiss();
      return;
    }
    this.dismiss();
    void this.start();
  }

  // ---- abort, sleep, teardown ----
  abort(message: string): void {
    this.abortTransform();
    this.clearNoFrames();
    this.dropQueued();
    this.set({ state: 'failed', detail: message });
    const capture = this.capture;
    this.capture = null;
    if (capture) void capture.capture.stop().catch(() => undefined);
    this.dropClient('dictation_aborted');
    this.audioOpen = false;
    this.pending = [];
    this.sessionClosed = true;
    this.live.deactivate();
    this.armDismiss();
  }

  handleSleep(): void {
    const s = this.view.state;
    if (s === 'listening' || s === 'transcribing' || s === 'modelLoading') this.abort(this.env.t('bubble.sleepInterrupted'));
  }

  // The window unloads: nothing more is typed, and the microphone is let go.
  teardown(): void {
    this.live.teardown();
    this.restartQueued = false;
    this.dropQueued();
    this.abortTransform();
    this.releaseToken();
    this.log('teardown latched (beforeunload); live-insert queue cleared');
  }

  dispose(): void {
    this.disposed = true;
    this.generation++;
    this.clearDismiss();
    this.clearNoFrames();
    this.abortTransform();
    const capture = this.capture;
    this.capture = null;
    if (capture) void capture.capture.stop().catch(() => undefined);
    this.restartQueued = false;
    this.dropQueued();
    this.dropClient('dictation_unmounted');
    this.live.teardown();
    this.releaseToken();
    this.wake?.();
  }

  // Held by the host's watchdog: a capture left after a terminal state is stopped.
  stopLeakedCaptures(): { session: boolean; queued: boolean } {
    const session = this.capture !== null;
    if (this.capture) void this.capture.capture.stop().catch(() => undefined);
    this.capture = null;
    const queued = !this.restartQueued && this.queued !== null;
    if (queued) this.dropQueued();
    return { session, queued };
  }

  private errorText(error: unknown): string {
    if (isCaptureError(error)) return this.env.t(captureErrorKey(error.source === 'mic' ? error.code : 'capture_backend_failed'));
    if (error instanceof DaemonClientError) {
      const described = describeDaemonError(error, this.env.t, 'dictation');
      const message = described.message;
      const diagnostic = described.diagnostic.trim();
      return diagnostic && diagnostic !== message ? `${message}: ${diagnostic}` : message;
    }
    return error instanceof Error ? error.message : String(error);
  }
}

function uniqueHotwords(list: readonly string[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const raw of list) {
    const w = raw.trim();
    if (!w || seen.has(w.toLowerCase())) continue;
    seen.add(w.toLowerCase());
    out.push(w);
  }
  return out;
}

const wordsOf = (captions: RealtimeCaptionState) => captionPlainText(captions).split(/\s+/).filter(Boolean);
