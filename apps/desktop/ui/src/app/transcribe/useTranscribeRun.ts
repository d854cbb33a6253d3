import type { Translate } from '../../shared/i18n';
// The Transcribe page's run: start, the 240 ms progress tick, the smoothed bar, pause, resume,
// cancel, and the result shown once the bar has filled. Every continuation checks its run number,
// so late replies of a cancelled or replaced run change nothing.
import { useCallback, useEffect, useRef, useState } from 'react';
import { diagnosticText, errorText } from '../../shared/errors';
import { logUiError } from '../../shared/log';
import { isTextKey } from '../../shared/i18n';
import { DaemonClientError } from '../../shared/kernel/daemonClient';
import { sessionFailure } from '../errors/sessionFailure';
import { onSystemWake } from '../../shared/wake';
import { approach, applyProgressReply, FILL_TAU_MS, initialProgress, nextTarget, NUMBER_TAU_MS, progressMode, type ProgressMode, type ProgressState } from './progress';
import { controlRemoteRun, controlRun, pollProgress, type RunAction } from './runControl';
import { runLocalFile, runRemoteFile, StaleRun, TextKeyError, type RunDeps, type RunOutcome, type RunRequest } from './runFile';

export type RunState = 'idle' | 'running' | 'success' | 'error';
export interface PageError {
  title: string;
  detail: string;
  // The kernel's or the shell's own text, for a details disclosure.
  raw: string | null;
}

const TICK_MS = 240;
const COMPLETE_AT = 99.95;
const COMPLETE_WITHIN_MS = 600;
const FIRST_FRAME_MS = 16;


export interface RunView {
  state: RunState;
  paused: boolean;
  progress: ProgressState;
  mode: ProgressMode;
  fill: number;
  shownPct: number;
  outcome: RunOutcome | null;
  error: PageError | null;
  controlNotice: string | null;
}

const IDLE_VIEW: RunView = {
  state: 'idle',
  paused: false,
  progress: initialProgress(),
  mode: 'hold',
  fill: 0,
  shownPct: 0,
  outcome: null,
  error: null,
  controlNotice: null,
};

export function pageError(error: unknown, t: Translate, sentLocally: boolean): PageError {
  if (error instanceof TextKeyError) return { title: t(error.key, error.vars), detail: t(error.detailKey, error.vars), raw: null };
  if (error instanceof DaemonClientError) {
    if (error.connectionLayer && sentLocally) {
      logUiError({ source: 'transcribe', message: error.message, diagnostic: error.diagnostic });
      return { title: t('transcribe.engineCrashed'), detail: t('transcribe.engineCrashedDetail'), raw: null };
    }
    const { message, diagnostic } = sessionFailure(error, t, 'transcribe');
    // Worded in the interface language unless no rule knew the kernel's text.
    if (message !== error.message || isTextKey(error.message)) return { title: message, detail: diagnostic, raw: error.diagnostic.trim() || null };
  }
  const raw = [errorText(error), diagnosticText(error, '')].filter((text, i, all) => text && all.indexOf(text) === i).join('\n');
  logUiError({ source: 'transcribe', message: t('transcribe.failed'), diagnostic: raw });
  return { title: t('transcribe.failed'), detail: '', raw: raw || null };
}

// Pause, resume and cancel go to the kernel, or for a remote run through the application.
function sendControl(kernel: string | null, id: string, action: RunAction, remote: boolean): Promise<unknown> {
  if (remote) return controlRemoteRun(id, action);
  return controlRun(kernel!, id, action);
}

const reducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

export function useTranscribeRun(deps: RunDeps, t: Translate, durationSeconds: number | null) {
  const [view, setView] = useState<RunView>(IDLE_VIEW);
  const patch = useCallback((next: Partial<RunView>) => setView((v) => ({ ...v, ...next })), []);
  const run = useRef(0);
  const live = useRef({
    remote: false,
    kernel: null as string | null,
    id: null as string | null,
    sent: false,
    polling: false,
    progress: initialProgress(),
    target: 0,
    fill: 0,
    shown: 0,
    startedAt: 0,
    pending: null as { outcome: RunOutcome; at: number } | null,
  });
  const timers = useRef<{ tick?: ReturnType<typeof setInterval>; frame?: number; last?: number }>({});
  const durationRef = useRef(durationSeconds);
  durationRef.current = durationSeconds;

  const stopTimers = useCallback(() => {
    clearInterval(timers.current.tick);
    if (timers.current.frame !== undefined) cancelAnimationFrame(timers.current.frame);
    timers.current = {};
  }, []);
  useEffect(() => stopTimers, [stopTimers]);
  useEffect(() => onSystemWake(() => void (live.current.startedAt = performance.now())), []);

  const complete = useCallback(
    (number: number) => {
      const pending = live.current.pending;
      if (run.current !== number || pending === null) return;
      live.current.pending = null;
      stopTimers();
      setView((v) => ({ ...v, state: 'success', fill: 100, shownPct: 100, outcome: pending.outcome }));
    },
    [stopTimers],
  );

  const frame = useCallback(
    (number: number) => (now: number) => {
      if (run.current !== number) return;
      const l = live.current;
      const step = timers.current.last === undefined ? FIRST_FRAME_MS : now - timers.current.last;
      timers.current.last = now;
      const reduced = reducedMotion();
      l.fill = approach(l.fill, l.target, step, FILL_TAU_MS, reduced);
      l.shown = approach(l.shown, l.fill, step, NUMBER_TAU_MS, reduced);
      patch({ fill: l.fill, shownPct: l.shown });
      if (l.pending && (l.fill >= COMPLETE_AT || now - l.pending.at >= COMPLETE_WITHIN_MS)) return complete(number);
      timers.current.frame = requestAnimationFrame(frame(number));
    },
    [complete, patch],
  );

  const tick = useCallback(
    async (number: number) => {
      const l = live.current;
      if (l.pending) return;
      if (l.kernel !== null && l.id !== null && !l.polling) {
        l.polling = true;
        const reply = await pollProgress(l.kernel, l.id).finally(() => (l.polling = false));
        if (run.current !== number || l.pending) return;
        if (reply) l.progress = applyProgressReply(l.progress, reply);
      }
      const mode = progressMode(l.progress, l.remote);
      l.target = nextTarget(l.progress, mode, l.target, (performance.now() - l.startedAt) / 1000, durationRef.current);
      patch({ progress: l.progress, mode });
    },
    [patch],
  );

  const start = useCallback(
    async (request: RunRequest) => {
      const number = ++run.current;
      stopTimers();
      const remote = deps.remote;
      live.current = { remote: remote !== undefined, kernel: null, id: request.transcriptionId, sent: false, polling: false, progress: initialProgress(), target: 0, fill: 0, shown: 0, startedAt: performance.now(), pending: null };
      setView({ ...IDLE_VIEW, state: 'running' });
      timers.current.tick = setInterval(() => void tick(number), TICK_MS);
      timers.current.frame = requestAnimationFrame(frame(number));
      try {
        const hooks = {
          onKernel: (base: string) => void (live.current.kernel = base),
          onSent: () => void (live.current.sent = true),
          current: () => run.current === number,
        };
        const outcome = remote ? await runRemoteFile(remote, deps, request, hooks, t) : await runLocalFile(deps, request, hooks, t);
        if (run.current !== number) return;
        live.current.target = 100;
        live.current.pending = { outcome, at: performance.now() };
      } catch (error) {
        if (error instanceof StaleRun || run.current !== number) return;
        stopTimers();
        const shown = pageError(error, t, live.current.sent);
        setView({ ...IDLE_VIEW, state: 'error', error: shown });
      }
    },
    [deps, frame, stopTimers, t, tick],
  );

  const control = useCallback(
    async (action: Exclude<RunAction, 'cancel'>) => {
      const { kernel, id, remote } = live.current;
      const number = run.current;
      if ((kernel === null && !remote) || id === null) return;
      patch({ paused: action === 'pause', controlNotice: null });
      try {
        await sendControl(kernel, id, action, remote);
      } catch (error) {
        if (run.current !== number) return;
        logUiError({ source: 'transcribe.control', message: `${action} failed`, diagnostic: errorText(error) });
        patch({ paused: action !== 'pause', controlNotice: t(action === 'pause' ? 'transcribe.pauseError' : 'transcribe.resumeError') });
      }
    },
    [patch, t],
  );

  const cancel = useCallback(() => {
    const { kernel, id, remote } = live.current;
    run.current += 1;
    stopTimers();
    setView(IDLE_VIEW);
    if ((kernel !== null || remote) && id !== null) void sendControl(kernel, id, 'cancel', remote).catch(() => undefined);
  }, [stopTimers]);

  // Back to the start view: a new file, Retranscribe or New transcription.
  const reset = useCallback(() => {
    run.current += 1;
    stopTimers();
    setView(IDLE_VIEW);
  }, [stopTimers]);

  return { view, start, pause: () => control('pause'), resume: () => control('resume'), cancel, reset };
}
