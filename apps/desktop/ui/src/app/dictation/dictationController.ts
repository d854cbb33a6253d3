import { CaptureError } from '../../shared/capture';
import type { DictationView } from '../../shared/dictationBubble';
import type { TextKey } from '../../shared/i18n';
import { DaemonClientError } from '../../shared/kernel';
import { OneShot } from '../../shared/oneShot';
import { startRealtimeSession, type RealtimeEvent, type RealtimeSessionClient, type RemoteRealtimeRoute, type StartRealtimeOptions } from '../../shared/realtime';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { activationFailureKey } from '../models/activation';
import { normalizeHotwords } from '../preferences/record';
import { sessionFailureText } from '../errors/sessionFailure';
import { Observable } from '../realtimeSession/observable';
import { hangUp, SessionMachine } from '../realtimeSession/sessionMachine';
import { logRequestContext, openRealtime, sessionStartOptions } from '../realtimeSession/startOptions';
import { dictationReducer, restartQueued, viewState, type DictationAction, type DictationPhase } from './dictationPhase';
import { DictationTransform } from './dictationTransform';
import type { DictationEnv } from './dictationTypes';
import { CaptureHolder, pushBounded, type HeldCapture } from './heldCapture';
import { insertFinalText, outcomeText } from './insertion';
import { LiveInserter } from './liveInsert';
import { localTarget } from './modelPlan';
import { autoDismissDelay, QUICK_TAP_MS, shortcutAction, stopDecision, type FinaliseReason, type ShortcutAction } from './sessionRules';
import { isTornDown } from './teardown';
import { Take } from './take';
import { stripTrailingPunctuation } from './textAssembly';

export type { DictationEnv, DictationSettings } from './dictationTypes';

// One dictation take at a time: the shortcut, the microphone, the realtime session on the shared
// session machine, the text typed into the focused application. The take's lifecycle is the
// dictation reducer's; every asynchronous step holds the session generation it began in and gives
// up once that is stale.

export const FINALISE_WAIT_MS = 8_000;
export const FINALISE_WAIT_AFTER_LOAD_MS = 45_000;
export const WARMUP_WAIT_MS = 5_000;

const CLEARED = { words: [], text: '', detail: null } as const;

class Stale extends Error {}

export class DictationController {
  private phase: DictationPhase = { kind: 'idle' };
  private readonly store = new Observable<DictationView>({ state: 'idle', ...CLEARED, liveInsert: false });
  private readonly machine = new SessionMachine('dictation');
  private readonly captures: CaptureHolder;
  // `quickTap`: the last release came less than a quick tap after its press.
  private key = { held: false, pressedAt: 0, quickTap: false };
  private take = new Take(0, async () => null);
  private readonly dismissTimer = new OneShot();
  private readonly transform: DictationTransform;
  private readonly live: LiveInserter;

  constructor(private readonly env: DictationEnv) {
    this.live = new LiveInserter(() => this.store.get().text, env.liveSend);
    this.captures = new CaptureHolder(env, () => this.now);
    this.transform = new DictationTransform(env.transform, env.t);
  }

  getView = (): DictationView => this.store.get();
  subscribe = this.store.subscribe;

  // Moves the take through the reducer; the view follows a change. A take back at rest lets the
  // microphone go unless a start is under way.
  private to(action: DictationAction, patch: Partial<Omit<DictationView, 'state'>> = {}): boolean {
    const next = dictationReducer(this.phase, action);
    if (next === this.phase) return false;
    this.phase = next;
    if ((next.kind === 'idle' || next.kind === 'conflict') && this.machine.phase.kind === 'idle') this.machine.release();
    this.store.set({ ...patch, state: viewState(next) });
    return true;
  }

  // The phase read afresh after an await, where another step may have moved it on.
  private is(kind: DictationPhase['kind']): boolean {
    return this.phase.kind === kind;
  }

  private get now(): number {
    return (this.env.now ?? Date.now)();
  }

  private log(line: string): void {
    (this.env.log ?? console.info)(line);
  }

  // ---- shortcut ----
  handleShortcut(pressed: boolean, options: { suppressed?: boolean } = {}): void {
    if (this.phase.kind === 'disposed') return;
    const now = this.now;
    this.key = pressed ? { held: true, pressedAt: now, quickTap: false } : { held: false, pressedAt: this.key.pressedAt, quickTap: now - this.key.pressedAt < QUICK_TAP_MS };
    const state = viewState(this.phase);
    if (options.suppressed && state === 'idle') return;
    const s = this.env.settings();
    const act: Record<ShortcutAction, () => void> = {
      conflict: () => void this.to({ type: 'conflict' }, CLEARED),
      start: () => void this.start(),
      'dismiss-start': () => {
        this.dismiss();
        void this.start();
      },
      'queue-restart': () => {
        this.to({ type: 'queueRestart' });
        this.captures.queue();
      },
      'cancel-start': () => this.dismiss(),
      'quick-stop': () => void this.stop(true),
      stop: () => void this.stop(),
      'stop-when-open': () => this.stopWhenOpen(),
      dismiss: () => this.dismiss(),
      none: () => undefined,
    };
    act[shortcutAction({ state, pressed, pushToTalk: s.pushToTalk, liveCaptionsActive: s.blockedByLiveCaptions, opening: this.machine.phase.kind === 'starting', heldMs: this.now - this.key.pressedAt })]();
  }

  // The shortcut's registration is undone (another chord, dictation disabled): the desktop side
  // no longer reports the chord held now, so its release is taken as given here, or a
  // push-to-talk take would never end.
  letGoShortcut(): void {
    if (this.key.held) this.handleShortcut(false);
  }

  // A mode change or the dictation page going away ends what runs.
  endListening(): void {
    if (this.phase.kind === 'listening') void this.stop();
  }

  setDisabled(disabled: boolean): void {
    if (!disabled) return;
    if (this.phase.kind === 'listening') void this.stop();
    else if (this.phase.kind === 'modelLoading') this.dismiss();
  }

  dismiss(): void {
    this.transform.cancel();
    this.dismissTimer.clear();
    this.live.deactivate();
    // A start under way is over, with the capture it opened ahead.
    if (this.machine.phase.kind === 'starting') {
      this.captures.dropQueued();
      this.machine.end();
    }
    this.to({ type: 'dismiss' }, { ...CLEARED, liveInsert: false });
  }

  private armDismiss(): void {
    this.dismissTimer.set(autoDismissDelay(viewState(this.phase)), () => this.dismiss());
  }

  private fail(detail: string, patch: Partial<DictationView> = {}): void {
    this.to({ type: 'fail' }, { ...patch, detail });
    this.armDismiss();
  }

  private refuse(log: string, key: TextKey): void {
    this.captures.dropQueued();
    this.machine.end();
    this.log(log);
    this.fail(this.env.t(key), CLEARED);
  }

  // ---- start ----
  async start(): Promise<void> {
    if (this.phase.kind !== 'idle' || this.machine.phase.kind !== 'idle') return;
    const s = this.env.settings();
    if (s.runtimeModelUnavailable) return this.refuse('dictation start blocked: installed local model is unavailable to the daemon', 'bubble.modelUnavailable');
    if (s.noModelGuidance) return this.refuse('dictation start blocked: no local model is installed', 'bubble.installModel');
    if (!this.machine.claim()) {
      this.captures.dropQueued();
      return void this.to({ type: 'conflict' }, CLEARED);
    }
    this.transform.cancel();
    const gen = this.machine.begin();
    if (s.blockedByTranscription) return this.refuse('dictation start blocked: a file transcription is holding the native session', 'bubble.engineBusy');
    this.take = new Take(this.now, async () => this.env.invoke?.('daemon_crash_signal'));
    void this.env.invoke?.('desktop_log_stage', { component: 'pill', stage: 'press' })?.catch(() => undefined);
    const stale = () => !this.machine.current(gen) || this.machine.phase.kind !== 'starting';
    if (!s.kernelReady && !this.env.remote?.()) {
      this.to({ type: 'load' }, CLEARED);
      if (!this.env.requireKernel) return this.armDismiss();
      this.captures.queue();
      try {
        await this.env.requireKernel();
      } catch (error) {
        return stale() ? undefined : this.startFailed(error);
      }
      if (stale() || !this.is('modelLoading')) return void this.captures.dropQueued();
      if (this.tappedDuringLoad()) return;
    }
    await this.openSession(gen, stale);
  }

  // A push-to-talk tap shorter than a quick tap, released while a model loaded, ends silently.
  private tappedDuringLoad(): boolean {
    if (!this.env.settings().pushToTalk || this.key.held || this.now - this.key.pressedAt >= QUICK_TAP_MS) return false;
    this.dismiss();
    return true;
  }

  // The kernel and model the take runs, switching the kernel's model when dictation needs
  // another; null when the take was refused or given up.
  private async target(remote: RemoteRealtimeRoute | null, stale: () => boolean): Promise<{ endpoint: DaemonEndpoint | null; model: string } | null> {
    if (remote) return { endpoint: null, model: await remote.servedModel() };
    const target = await localTarget(this.env);
    if (stale()) return null;
    if (target.kind === 'ready') return target;
    if (target.kind === 'refused') {
      this.refuse(target.log, target.key);
      return null;
    }
    this.captures.dropQueued();
    this.to({ type: 'load' }, CLEARED);
    this.log(`dictation ensuring model ${target.model} before opening mic`);
    await this.env.switchModel!(target.model);
    const endpoint = await this.env.requireKernel!();
    if (stale() || !this.is('modelLoading') || this.tappedDuringLoad()) return null;
    return { endpoint, model: target.model };
  }

  private async openSession(gen: number, stale: () => boolean): Promise<void> {
    let held: HeldCapture | null = null;
    try {
      const remote = this.env.remote?.() ?? null;
      const target = await this.target(remote, stale);
      if (target === null || stale()) return;
      const { endpoint, model } = target;
      const warm = endpoint ? this.env.prewarm?.(endpoint, model).catch(() => undefined) : undefined;
      const s = this.env.settings();
      const partials = s.liveStream && s.partialsAvailable;
      const liveOn = partials && s.liveInsert && !s.transformChosen;
      this.live.activate(liveOn);
      const hotwords = normalizeHotwords(s.hotwords);
      const unsupported = hotwords.length > 0 && !s.hotwordsSupported;
      this.take.strip = s.stripPunctuation;
      this.to({ type: 'listen' }, { ...CLEARED, detail: unsupported ? this.env.t('bubble.hotwordsUnsupported') : null, liveInsert: liveOn });
      logRequestContext(this.env.invoke, 'dictation', model, { ...s, cpuForcedDegraded: this.take.cpuForcedDegraded });

      held = this.captures.adopt(
        (frame) => this.onFrame(gen, frame),
        (error) => void (this.machine.current(gen) && this.abort(this.errorText(error), 'captureFailed')),
      );
      const silent = () => {
        if (this.machine.current(gen) && this.phase.kind === 'listening') this.abort(this.errorText(new CaptureError('mic', 'no_frames', 'Microphone did not deliver audio frames.')));
      };
      // The watch is one for the holder: a take superseded meanwhile must not replace the next one's.
      const captureStarted = held.started.then(() => void (this.machine.current(gen) && this.captures.watchFrames(held!, silent)));
      if (warm) await Promise.race([warm, new Promise((r) => setTimeout(r, WARMUP_WAIT_MS))]);
      const sessionStarted = stale() ? Promise.reject(new Stale()) : this.connect(gen, endpoint, remote, { model, partials, hotwords: unsupported ? [] : hotwords });
      const [cap, ses] = await Promise.allSettled([captureStarted, sessionStarted]);
      if (ses.status === 'fulfilled') {
        if (stale()) void hangUp(ses.value, 'dictation_start_failed');
        else this.machine.client = ses.value;
      }
      if (cap.status === 'rejected') throw cap.reason;
      if (ses.status === 'rejected') throw ses.reason;
      if (stale()) throw new Stale();
      const client = this.machine.client!;
      if (client.getState() !== 'open') throw new DaemonClientError('dictate.realtimeClosedBeforeStart', 'The realtime socket closed before microphone audio was sent.');
      this.machine.dispatch('started');
      for (const frame of held.frames.splice(0)) client.sendAudioFrame(frame);
      // A key let go while the session opened: a quick tap of it ends as one. A toggle press that
      // came meanwhile gets its stop now.
      if (this.env.settings().pushToTalk && !this.key.held) void this.stop(this.key.quickTap);
      else if (this.take.stopAsked) void this.stop();
    } catch (error) {
      // A start given up meanwhile (a press dismissed it, or it was superseded, failed or
      // unmounted) fails with nothing to say.
      const givenUp = error instanceof Stale || !this.machine.current(gen) || this.is('failed') || this.is('disposed') || (this.is('idle') && stale());
      if (!givenUp) this.startFailed(error);
    }
  }

  private startFailed(error: unknown): void {
    this.tearDown('dictation_start_failed');
    this.live.deactivate();
    this.fail(this.errorText(error), { text: '', words: [], liveInsert: false });
    if (!(error instanceof CaptureError)) this.env.onOutcome?.('start-failed');
  }

  private connect(gen: number, endpoint: DaemonEndpoint | null, remote: RemoteRealtimeRoute | null, request: { model: string; partials: boolean; hotwords: string[] }): Promise<RealtimeSessionClient> {
    const settings = { ...this.env.settings(), cpuForcedDegraded: this.take.cpuForcedDegraded };
    const handlers: StartRealtimeOptions['handlers'] = {
      onEvent: (event) => this.onEvent(gen, event),
      onStateChange: (state) => {
        this.take.nudge();
        if ((state === 'closed' || state === 'error') && this.machine.current(gen) && this.machine.phase.kind === 'streaming') this.abort(this.env.t('bubble.endedEarly'), 'hungUp');
      },
      onDiagnostic: (text) => {
        if (!text.startsWith('Realtime WebSocket closed ')) console.info(text);
      },
    };
    const open = (baseUrl: string) =>
      (this.env.startSession ?? startRealtimeSession)(sessionStartOptions({ feature: 'dictation', sourceName: 'Dictation', ...request }, settings, { baseUrl, remote }, handlers, this.env.t));
    return openRealtime(endpoint ? async () => endpoint : null, this.env.reviveKernel, open).then(({ client }) => client);
  }

  private onEvent(gen: number, event: RealtimeEvent): void {
    if (!this.machine.current(gen)) return;
    this.store.set(this.take.heard(event));
    if (this.live.active && this.take.typesPartials) this.live.schedule();
    this.take.nudge();
  }

  private onFrame(gen: number, frame: Int16Array): void {
    if (!this.machine.current(gen)) return;
    this.captures.stopWatching();
    if (this.machine.phase.kind !== 'streaming' || !this.machine.client) return pushBounded(this.captures.session?.frames ?? [], frame);
    const refused = this.machine.send(frame);
    if (refused) this.abort(this.errorText(refused.failed));
  }

  // ---- stop ----
  // The take stops once its session opens. The microphone stops now: its frames wait for the
  // session, and nothing said after the press goes in.
  private stopWhenOpen(): void {
    this.take.stopAsked = true;
    void this.captures.stopSession();
  }

  async stop(quickTap = false): Promise<void> {
    const phase = this.phase;
    if (phase.kind !== 'listening') return;
    const gen = this.machine.generation;
    this.to({ type: 'stop' }, { detail: null });
    this.machine.dispatch('stop');
    try {
      const { text, reason } = await this.finalise(gen, phase.longWait ? FINALISE_WAIT_AFTER_LOAD_MS : FINALISE_WAIT_MS);
      if (this.machine.current(gen)) this.machine.dispatch('stopped');
      await this.insert(gen, text, reason, quickTap);
    } catch (error) {
      this.fail(this.errorText(error));
    } finally {
      if (this.machine.current(gen)) {
        this.captures.session = null;
        this.runQueuedRestart();
      }
    }
  }

  // The take's text, transformed when a transform is chosen, into the focused application.
  private async insert(gen: number, text: string, reason: FinaliseReason, quickTap: boolean): Promise<void> {
    const decide = (afterTransform = false) => stopDecision({ state: viewState(this.phase), tornDown: isTornDown(), superseded: !this.machine.current(gen), reason, afterTransform });
    const decision = decide();
    this.log(`stop: decision=${decision} reason=${reason} generation=${gen}`);
    if (decision === 'insert' || decision === 'skip-terminal') this.env.onOutcome?.(reason);
    if (decision === 'skip-terminal') return this.fail(this.env.t('bubble.endedEarly'));
    if (decision !== 'insert') return;
    if (!text) return quickTap ? this.dismiss() : this.fail(this.env.t(await this.take.noTextKey()));
    const transformed = await this.transform.apply(gen, text);
    const post = decide(true);
    if (post !== 'insert') return this.log(`stop: post-transform decision=${post} reason=${reason} generation=${gen}`);
    const fallback = transformed.fallback?.message ?? null;
    if (transformed.fallback) {
      this.store.set({ detail: fallback });
      this.log(`dictation text transform fallback: code=${transformed.fallback.code}`);
    }
    const finalText = this.take.strip ? stripTrailingPunctuation(transformed.text) : transformed.text;
    if (!finalText) return this.fail(this.env.t(await this.take.noTextKey()));
    this.to({ type: 'insert' }, { text: finalText });
    const live = this.live.active ? this.live : null;
    if (live) this.store.set({ liveInsert: false });
    const outcome = await (this.env.insert ?? insertFinalText)(finalText, live);
    if (!outcome) return;
    if (outcome.detail) this.log(`dictation insert: ${outcome.state}: ${outcome.detail}`);
    this.to({ type: 'inserted', state: outcome.state }, { detail: outcomeText(outcome, fallback, this.env.t) });
    // A queued restart dismisses it.
    if (restartQueued(this.phase)) return;
    if (outcome.state === 'inserted' || outcome.state === 'paste-dispatched') this.dismiss();
    else this.armDismiss();
  }

  // Stops the capture, then waits for the session's last text.
  private async finalise(gen: number, limitMs: number): Promise<{ text: string; reason: FinaliseReason }> {
    const take = this.take;
    this.captures.stopWatching();
    await this.captures.stopSession();
    // An abort meanwhile still cancels the socket.
    const client = this.machine.client;
    const reason = await take.finish(client, () => !this.machine.current(gen) || this.is('failed'), () => this.now, limitMs);
    if (this.machine.client === client) this.machine.client = null;
    return { text: reason === 'aborted' ? '' : take.finalText(this.store.get().text), reason };
  }

  private runQueuedRestart(): void {
    if (!restartQueued(this.phase)) return;
    if (isTornDown()) return void this.captures.dropQueued();
    const s = this.env.settings();
    const wanted = !s.blockedByLiveCaptions && (!s.pushToTalk || this.key.held);
    if (!wanted) this.captures.dropQueued();
    this.dismiss();
    if (wanted) void this.start();
  }

  // ---- abort, sleep, teardown ----
  // Ends the take with `message` when `cause` fails it in its phase.
  abort(message: string, cause: 'fail' | 'captureFailed' | 'hungUp' = 'fail'): void {
    if (!this.to({ type: cause }, { detail: message })) return;
    this.transform.cancel();
    this.tearDown('dictation_aborted');
    this.live.deactivate();
    this.armDismiss();
  }

  // The session ends at once: no capture, no socket, no buffered audio.
  private tearDown(reason: string): void {
    this.captures.stopWatching();
    this.captures.dropQueued();
    this.captures.dropSession();
    this.machine.end();
    void this.machine.hangUp(reason);
  }

  handleSleep(): void {
    const s = this.phase.kind;
    if (s === 'listening' || s === 'transcribing' || s === 'modelLoading') this.abort(this.env.t('bubble.sleepInterrupted'));
  }

  // The window unloads: nothing more is typed, and the microphone is let go.
  teardown(): void {
    this.live.teardown();
    this.captures.dropQueued();
    this.transform.cancel();
    this.machine.release();
    this.log('teardown latched (beforeunload); live-insert queue cleared');
  }

  // Set up again after a dispose: development mounts run every effect twice, and the same
  // controller must still take the shortcut after the first cleanup.
  mount(): void {
    if (this.phase.kind === 'disposed') this.phase = { kind: 'idle' };
  }

  dispose(): void {
    this.phase = dictationReducer(this.phase, { type: 'dispose' });
    this.machine.retire();
    this.dismissTimer.clear();
    this.transform.cancel();
    this.tearDown('dictation_unmounted');
    this.live.teardown();
    this.machine.release();
    this.take.nudge();
  }

  // Held by the host's watchdog: a capture left after a terminal state is stopped.
  stopLeakedCaptures(): { session: boolean; queued: boolean } {
    const session = this.captures.dropSession();
    const queued = !restartQueued(this.phase) && this.machine.phase.kind === 'idle' && this.captures.dropQueued();
    return { session, queued };
  }

  // A failed model switch names what the kernel's activation did.
  private errorText(error: unknown): string {
    const activation = activationFailureKey(error);
    return activation ? this.env.t(activation) : sessionFailureText(error, this.env.t, 'dictation', ': ');
  }
}
