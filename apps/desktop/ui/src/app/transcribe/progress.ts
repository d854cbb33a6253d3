import type { TextKey, Translate } from '../../shared/i18n';
import { ownValue } from '../../shared/ownValue';
// What the Transcribe page's progress bar shows: the kernel's progress replies folded into a
// target, the estimate when the kernel says nothing useful, and the label.

export interface ProgressReply {
  done?: number;
  total?: number;
  phase?: string | null;
  fraction?: number;
  stage?: string | null;
  stage_fraction?: number | null;
  completed_units?: number | null;
  total_units?: number | null;
  overall_fraction?: number | null;
  indeterminate?: boolean;
  detail?: string | null;
}

export interface ProgressState {
  replied: boolean;
  hasStageFields: boolean;
  indeterminate: boolean;
  stage: string | null;
  phase: string | null;
  units: { completed: number; total: number } | null;
  realPct: number | null;
}

export const initialProgress = (): ProgressState => ({
  replied: false,
  hasStageFields: false,
  indeterminate: false,
  stage: null,
  phase: null,
  units: null,
  realPct: null,
});

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);
const STAGE_FIELDS = ['stage', 'stage_fraction', 'overall_fraction', 'indeterminate'] as const;
const MAX_UNITS = 10000;

// The kernel's answer when nothing runs: ignored.
export function isIdleReply(reply: ProgressReply): boolean {
  const keys = Object.keys(reply).filter((key) => (reply as Record<string, unknown>)[key] !== undefined);
  const allowed = new Set(['phase', 'fraction', 'done', 'total']);
  return (
    keys.every((key) => allowed.has(key)) &&
    reply.phase === null &&
    reply.fraction === 0 &&
    reply.done === 0 &&
    reply.total === 0
  );
}

export function applyProgressReply(state: ProgressState, reply: ProgressReply): ProgressState {
  if (isIdleReply(reply)) return state;
  const hasStageFields = STAGE_FIELDS.some((key) => reply[key] !== undefined);
  // An explicit null stage fraction says the stage cannot measure itself; an absent one does not.
  const indeterminate = reply.indeterminate === true || (hasStageFields && reply.stage_fraction === null);
  let units: ProgressState['units'] = null;
  const { completed_units: completed, total_units: total } = reply;
  if (finite(completed) && finite(total) && total > 0 && total <= MAX_UNITS) {
    units = { completed: Math.max(0, Math.floor(completed)), total };
  }
  let pct: number | null = null;
  if (finite(reply.overall_fraction)) pct = reply.overall_fraction * 100;
  else if (finite(reply.fraction)) pct = reply.fraction * 100;
  else if (finite(reply.total) && reply.total > 0) pct = ((finite(reply.done) ? reply.done : 0) / reply.total) * 100;
  if (pct !== null) pct = Math.min(99, Math.max(0, pct));
  const realPct = pct === null ? state.realPct : Math.max(state.realPct ?? 0, pct);
  return {
    replied: true,
    hasStageFields,
    indeterminate,
    stage: typeof reply.stage === 'string' ? reply.stage : null,
    phase: typeof reply.phase === 'string' ? reply.phase : null,
    units,
    realPct,
  };
}

export type ProgressMode = 'real' | 'hold' | 'estimate';

export function progressMode(state: ProgressState, remote: boolean): ProgressMode {
  if (remote) return 'estimate';
  if (state.realPct !== null) return 'real';
  if (state.hasStageFields || state.indeterminate || !state.replied) return 'hold';
  return 'estimate';
}

const TARGET_CAP = 95;

// The next target before completion: never lower than the current one, never above 95.
export function nextTarget(
  state: ProgressState,
  mode: ProgressMode,
  current: number,
  elapsedSeconds: number,
  durationSeconds: number | null,
): number {
  let target: number;
  if (mode === 'real') target = state.realPct ?? current;
  else if (mode === 'hold') target = current;
  else if (durationSeconds !== null && durationSeconds > 0) target = (95 * elapsedSeconds) / Math.max(0.5, 0.45 * durationSeconds);
  else target = current + (current < 60 ? 4 : 1.2);
  return Math.min(TARGET_CAP, Math.max(current, target));
}

export const FILL_TAU_MS = 90;
export const NUMBER_TAU_MS = 170;

// One animation frame's exponential approach toward the target.
export function approach(current: number, target: number, frameMs: number, tauMs: number, reducedMotion: boolean): number {
  if (reducedMotion || target < current) return target;
  const next = target - (target - current) * Math.exp(-frameMs / tauMs);
  return target - next <= 0.05 ? target : next;
}

const STAGE_KEYS: Record<string, TextKey> = {
  prepare: 'transcribe.stage.prepare',
  load_model: 'transcribe.stage.load_model',
  diarize: 'transcribe.stage.diarize',
  identify_speakers: 'transcribe.stage.identify_speakers',
  decode: 'transcribe.stage.decode',
  punctuate: 'transcribe.stage.punctuate',
  align: 'transcribe.stage.align',
  project: 'transcribe.stage.project',
  persist: 'transcribe.stage.persist',
};
const PHASE_KEYS: Record<string, TextKey> = {
  decode: 'transcribe.phase.decode',
  assemble: 'transcribe.phase.assemble',
  align: 'transcribe.phase.align',
};


export function progressLabel(t: Translate, state: ProgressState, mode: ProgressMode, paused: boolean, shownPct: number): string {
  if (paused) return t('transcribe.paused');
  const pct = Math.round(shownPct);
  const key = ownValue(STAGE_KEYS, state.stage) ?? ownValue(PHASE_KEYS, state.phase);
  const stageText = key === undefined ? null : t(key);
  if (stageText === null) {
    if (state.indeterminate) return t('transcribe.stage.prepare');
    return mode === 'estimate' ? t('transcribe.transcribingEstimated', { pct }) : t('transcribe.transcribing', { pct });
  }
  const parts = [stageText];
  if (state.units !== null) parts.push(`${state.units.completed}/${state.units.total}`);
  if (state.indeterminate) parts.push(t('transcribe.stage.indeterminateHint'));
  else if (mode === 'estimate') parts.push(t('transcribe.progress.estimatedPct', { pct }));
  else parts.push(`${pct}%`);
  return parts.join(' · ');
}
