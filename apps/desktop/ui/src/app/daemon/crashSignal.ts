import type { ExecutionTarget } from './deviceProfile';

// The application's record of kernel crashes (`daemon_crash_signal`).
export interface CrashSignal {
  lastCrashEpochMs: number;
  cpuForcedDegraded: boolean;
}

export type EmptyResultCause = 'silence' | 'crashed' | 'crashedCpuFallback';

export function readCrashSignal(reply: unknown): CrashSignal {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  return {
    lastCrashEpochMs: typeof r.lastCrashEpochMs === 'number' && Number.isFinite(r.lastCrashEpochMs) ? r.lastCrashEpochMs : 0,
    cpuForcedDegraded: r.cpuForcedDegraded === true,
  };
}

// After repeated crashes the application keeps the kernel on the CPU; sessions follow it.
export const sessionExecutionTarget = (signal: CrashSignal, chosen: ExecutionTarget): ExecutionTarget =>
  signal.cpuForcedDegraded ? 'cpu' : chosen;

// Why a session that started at `startedAtMs` ended without text.
export function emptyResultCause(signal: CrashSignal, startedAtMs: number): EmptyResultCause {
  if (signal.lastCrashEpochMs <= 0 || signal.lastCrashEpochMs < startedAtMs) return 'silence';
  return signal.cpuForcedDegraded ? 'crashedCpuFallback' : 'crashed';
}

// The settings device row's notice: acceleration chosen but suspended after crashes.
export const showsCpuForcedNotice = (signal: CrashSignal, chosen: ExecutionTarget | 'auto') =>
  signal.cpuForcedDegraded && chosen === 'accelerated';
