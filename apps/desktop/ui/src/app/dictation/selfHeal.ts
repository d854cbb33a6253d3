import { errorText, logFrontendLine } from '../../shared';

export type SessionOutcome = 'closed-clean' | 'closed-abnormal' | 'timeout' | 'start-failed' | 'aborted';

export interface SelfHealState {
  consecutiveSick: number;
  healAttempts: number;
  lastHealAt: number | null;
}

export const INITIAL_SELF_HEAL: SelfHealState = { consecutiveSick: 0, healAttempts: 0, lastHealAt: null };

const outcomeClass = (o: SessionOutcome) => (o === 'closed-clean' ? 'healthy' : o === 'aborted' ? 'neutral' : 'sick');

export const healBackoffMs = (attempts: number) => (attempts <= 0 ? 0 : Math.min(30_000 * 2 ** (attempts - 1), 300_000));

// Two bad sessions in a row restart the kernel, no sooner than the back-off after the last restart.
export function selfHealStep(state: SelfHealState, outcome: SessionOutcome, now: number): { state: SelfHealState; heal: boolean } {
  const kind = outcomeClass(outcome);
  if (kind === 'neutral') return { state, heal: false };
  if (kind === 'healthy') return { state: { ...state, consecutiveSick: 0, healAttempts: 0 }, heal: false };
  const n = state.consecutiveSick + 1;
  const tooSoon = state.lastHealAt !== null && now - state.lastHealAt < healBackoffMs(state.healAttempts);
  if (n < 2 || tooSoon) return { state: { ...state, consecutiveSick: n }, heal: false };
  return { state: { consecutiveSick: 0, healAttempts: state.healAttempts + 1, lastHealAt: now }, heal: true };
}

export type ProbeResult = 'ok' | 'error' | 'unresponsive' | 'no-endpoint';

export async function probeWithin(probe: (() => Promise<unknown>) | null, limitMs = 2000): Promise<ProbeResult> {
  if (!probe) return 'no-endpoint';
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<ProbeResult>((resolve) => (timer = setTimeout(() => resolve('unresponsive'), limitMs)));
  const result = probe().then(
    () => 'ok' as const,
    () => 'error' as const,
  );
  try {
    return await Promise.race([result, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

export async function healKernel(probe: (() => Promise<unknown>) | null, restart: () => Promise<unknown>): Promise<void> {
  const result = await probeWithin(probe);
  logFrontendLine(`dictation self-heal: restarting daemon (health-probe=${result})`);
  try {
    await restart();
    logFrontendLine('dictation self-heal: daemon restarted');
  } catch (error) {
    logFrontendLine(`dictation self-heal: daemon restart failed: ${errorText(error)}`);
  }
}
