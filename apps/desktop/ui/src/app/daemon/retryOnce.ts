import { DaemonClientError } from '../../shared/kernel';
import { sameEndpoint, type DaemonEndpoint } from './endpoint';

export type RetryPolicy = 'read-only' | 'session-connect' | 'idempotent-write' | 'never';

// Runs a kernel call; when it failed because the kernel could not be reached and the policy
// allows, runs it once more on a revived endpoint, unless that is still the same kernel.
export async function withDaemonRetry<T>(
  getEndpoint: () => Promise<DaemonEndpoint>,
  call: (endpoint: DaemonEndpoint) => Promise<T>,
  { reviveEndpoint, policy }: { reviveEndpoint?: () => Promise<DaemonEndpoint>; policy: RetryPolicy },
): Promise<{ result: T; endpoint: DaemonEndpoint }> {
  const first = await getEndpoint();
  try {
    return { result: await call(first), endpoint: first };
  } catch (error) {
    if (policy === 'never' || !(error instanceof DaemonClientError) || !error.connectionLayer) throw error;
    const second = await (reviveEndpoint ?? getEndpoint)();
    if (sameEndpoint(first, second)) throw error;
    return { result: await call(second), endpoint: second };
  }
}
