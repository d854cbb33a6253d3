import type { Translate } from '../../shared/i18n';
import { FINAL_PULL_STATES, type PullSnapshot } from '../../shared/kernel';

// The progress of every model download the kernel runs for this window, bound to the kernel
// generation (endpoint token) that started it, and the throttled displays the views read.

export interface TransferDisplay {
  percent: number | null;
  speedBps: number | null;
  etaS: number | null;
  state: string | null;
}

export interface Transfer {
  generation: string;
  snapshot: PullSnapshot | null;
  smoothedSpeedBps: number;
  lastSample: { bytesDone: number; atMs: number } | null;
  awaitingResume: boolean;
}

export interface TransferState {
  transfers: ReadonlyMap<string, Transfer>;
  displays: ReadonlyMap<string, TransferDisplay>;
  error: string | null;
}

export interface Clock {
  now: () => number;
  setTimeout: (run: () => void, ms: number) => unknown;
  clearTimeout: (handle: unknown) => void;
}

const realClock: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

const THROTTLE_MS = 1_000;
const SMOOTHING = 0.35;

export const isFinalState = (state: string | null | undefined) => state !== null && state !== undefined && FINAL_PULL_STATES.has(state);
// The pack is on disk: nothing is left for the kernel to cancel.
export const isInstalledState = (state: string | null | undefined) => state === 'completed' || state === 'already_installed';

// How far a download is: done 100, verifying 99, else the byte share held below 100.
export function transferPercent(s: Pick<PullSnapshot, 'state' | 'bytesDone' | 'bytesTotal'>): number {
  if (isInstalledState(s.state)) return 100;
  if (s.state === 'verifying') return 99;
  if (s.bytesTotal <= 0) return 0;
  return Math.min(99, Math.max(0, (s.bytesDone / s.bytesTotal) * 100));
}

interface Sum {
  total: number;
  count: number;
}
interface Throttle {
  percent: Sum;
  speed: Sum;
  eta: Sum;
  state: string | null;
  lastPublishedAtMs: number | null;
  timer: unknown;
}

const add = (sum: Sum, value: number | null) => {
  if (value === null) return;
  sum.total += value;
  sum.count += 1;
};
const mean = (sum: Sum) => (sum.count ? sum.total / sum.count : null);
const emptySums = () => ({ percent: { total: 0, count: 0 }, speed: { total: 0, count: 0 }, eta: { total: 0, count: 0 } });

export class TransferStore {
  private state: TransferState = { transfers: new Map(), displays: new Map(), error: null };
  private readonly throttles = new Map<string, Throttle>();
  private readonly listeners = new Set<() => void>();

  constructor(private readonly clock: Clock = realClock) {}

  snapshot = (): TransferState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getTransfer = (pull: string): Transfer | undefined => this.state.transfers.get(pull);

  hasAnyTransfer = (): boolean => this.state.transfers.size > 0;

  private publish(patch: Partial<TransferState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  private setTransfer(pull: string, transfer: Transfer | null): void {
    const transfers = new Map(this.state.transfers);
    if (transfer) transfers.set(pull, transfer);
    else transfers.delete(pull);
    this.publish({ transfers });
  }

  private setDisplay(pull: string, display: TransferDisplay | null): void {
    const displays = new Map(this.state.displays);
    if (display) displays.set(pull, display);
    else displays.delete(pull);
    this.publish({ displays });
  }

  private clearThrottle(pull: string): void {
    const throttle = this.throttles.get(pull);
    if (throttle?.timer !== undefined && throttle.timer !== null) this.clock.clearTimeout(throttle.timer);
    this.throttles.delete(pull);
  }

  beginTransfer = (pull: string, generation: string): void => {
    this.clearThrottle(pull);
    this.setTransfer(pull, { generation, snapshot: null, smoothedSpeedBps: 0, lastSample: null, awaitingResume: false });
    this.setDisplay(pull, { percent: null, speedBps: null, etaS: null, state: null });
  };

  recordSnapshot = (snapshot: PullSnapshot, generation: string): void => {
    const current = this.state.transfers.get(snapshot.pull);
    if (!current || current.generation !== generation) return;
    const now = this.clock.now();
    let speed = current.smoothedSpeedBps;
    const last = current.lastSample;
    if (last && now > last.atMs && snapshot.bytesDone > last.bytesDone) {
      const rate = ((snapshot.bytesDone - last.bytesDone) * 1000) / (now - last.atMs);
      speed = speed > 0 ? SMOOTHING * rate + (1 - SMOOTHING) * speed : rate;
    }
    this.setTransfer(snapshot.pull, { ...current, snapshot, smoothedSpeedBps: speed, lastSample: { bytesDone: snapshot.bytesDone, atMs: now } });
    const speedBps = snapshot.speedBps ?? speed;
    const etaS =
      snapshot.etaS ??
      (snapshot.bytesTotal > 0 && snapshot.bytesDone >= snapshot.bytesTotal ? 0 : speedBps > 0 && snapshot.bytesTotal > 0 ? (snapshot.bytesTotal - snapshot.bytesDone) / speedBps : null);
    const display = { percent: transferPercent(snapshot), speedBps, etaS, state: snapshot.state };
    if (isFinalState(snapshot.state)) {
      this.clearThrottle(snapshot.pull);
      this.setDisplay(snapshot.pull, display);
    } else {
      this.throttle(snapshot.pull, display);
    }
  };

  // Averages what arrives within a second: the first value shows at once, the rest at the
  // window's end.
  private throttle(pull: string, display: TransferDisplay): void {
    let t = this.throttles.get(pull);
    if (!t) {
      t = { ...emptySums(), state: null, lastPublishedAtMs: null, timer: null };
      this.throttles.set(pull, t);
    }
    add(t.percent, display.percent);
    add(t.speed, display.speedBps);
    add(t.eta, display.etaS);
    t.state = display.state;
    const now = this.clock.now();
    if (t.lastPublishedAtMs === null || now - t.lastPublishedAtMs >= THROTTLE_MS) {
      this.flush(pull, t);
    } else if (t.timer === null) {
      const throttle = t;
      t.timer = this.clock.setTimeout(() => {
        throttle.timer = null;
        if (this.throttles.get(pull) === throttle) this.flush(pull, throttle);
      }, THROTTLE_MS - (now - t.lastPublishedAtMs));
    }
  }

  private flush(pull: string, t: Throttle): void {
    if (t.percent.count + t.speed.count + t.eta.count === 0) return;
    this.setDisplay(pull, { percent: mean(t.percent), speedBps: mean(t.speed), etaS: mean(t.eta), state: t.state });
    Object.assign(t, emptySums(), { lastPublishedAtMs: this.clock.now() });
  }

  endTransfer = (pull: string, generation: string, jobId?: string | null): void => {
    const current = this.state.transfers.get(pull);
    if (!current || current.generation !== generation) return;
    if (jobId && current.snapshot && current.snapshot.jobId !== jobId) return;
    this.clearThrottle(pull);
    this.setTransfer(pull, null);
    this.setDisplay(pull, null);
  };

  keepGeneration = (generation: string): void => {
    for (const [pull, transfer] of this.state.transfers) {
      if (transfer.generation !== generation) this.endTransfer(pull, transfer.generation);
    }
  };

  setTransferError = (text: string | null): void => this.publish({ error: text });

  setAwaitingResume = (pull: string, generation: string, flag: boolean): void => {
    const current = this.state.transfers.get(pull);
    if (current && current.generation === generation) this.setTransfer(pull, { ...current, awaitingResume: flag });
  };
}

// "42% · 1.5 MB/s · ETA 1:05", or the phase while there is no percentage yet.
export function progressLabel(display: TransferDisplay, t: Translate): string {
  if (display.percent === null) return t('models.preparing');
  if (display.state === 'verifying') return t('models.verifying');
  if (display.state === 'canceling') return t('models.canceling');
  const speed = speedLabel(display.speedBps);
  const eta = etaLabel(display.etaS);
  return [t('models.downloading').replace('{pct}', String(Math.round(display.percent))), speed, eta ? t('models.etaLabel').replace('{eta}', eta) : '']
    .filter((s) => s !== '')
    .join(' · ');
}

export function speedLabel(bps: number | null): string {
  if (bps === null || !(bps > 0)) return '';
  if (bps >= 1024 ** 2) return `${(bps / 1024 ** 2).toFixed(1)} MB/s`;
  if (bps >= 1024) return `${Math.round(bps / 1024)} KB/s`;
  return `${Math.round(bps)} B/s`;
}

export function etaLabel(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds) || seconds < 0) return '';
  const s = Math.round(seconds);
  const two = (n: number) => String(n).padStart(2, '0');
  if (s >= 3600) return `${Math.floor(s / 3600)}:${two(Math.floor((s % 3600) / 60))}:${two(s % 60)}`;
  if (s >= 60) return `${Math.floor(s / 60)}:${two(s % 60)}`;
  return `${s}s`;
}
