import { isCount } from '../../shared/bridge';
import { isObject } from '../../shared/isObject';
import type { HealthIdentity } from '../../shared/kernel';

// One kernel generation: a change of any field is a different kernel.
export interface DaemonEndpoint {
  url: string;
  token: string;
  pid: number;
}

export interface DaemonStatusView {
  running: boolean;
  url?: string | null;
  token?: string | null;
  pid?: number | null;
  lastError?: string | null;
}

const textOrNone = (v: unknown): v is string | null | undefined => v === undefined || v === null || typeof v === 'string';

// The application's start and restart replies, read before any of their fields is trusted.
export function readDaemonStatus(v: unknown): DaemonStatusView | undefined {
  if (!isObject(v) || typeof v.running !== 'boolean' || !textOrNone(v.url) || !textOrNone(v.token) || !textOrNone(v.lastError)) return undefined;
  if (!(v.pid === undefined || v.pid === null || isCount(v.pid))) return undefined;
  return { running: v.running, url: v.url, token: v.token, pid: v.pid, lastError: v.lastError };
}

export function readDaemonEndpoint(v: unknown): DaemonEndpoint | undefined {
  if (!isObject(v) || typeof v.url !== 'string' || typeof v.token !== 'string' || !isCount(v.pid)) return undefined;
  return { url: v.url, token: v.token, pid: v.pid };
}

export const sameEndpoint = (a: DaemonEndpoint | null, b: DaemonEndpoint | null) =>
  a !== null && b !== null && a.url === b.url && a.token === b.token && a.pid === b.pid;

export function endpointFromStatus(status: DaemonStatusView): DaemonEndpoint {
  if (!status.running) throw new Error(status.lastError || 'Vestral daemon is not running.');
  if (!status.url || !status.token || status.pid === undefined || status.pid === null) {
    throw new Error('Vestral daemon status is missing endpoint ownership data.');
  }
  return { url: status.url, token: status.token, pid: status.pid };
}

// The process answering must be the one the application started.
export function checkIdentity(health: HealthIdentity, endpoint: DaemonEndpoint): void {
  if (health.status !== 'ok') throw new Error(`Vestral daemon health status is '${health.status}'.`);
  if (health.pid !== endpoint.pid) throw new Error(`Vestral daemon pid mismatch: expected ${endpoint.pid}, got ${health.pid}.`);
  if (health.instanceToken !== endpoint.token) throw new Error('Vestral daemon instance token mismatch.');
}

const LOG_MARKER = 'Recent daemon.log:';
const SUMMARY_LIMIT = 220;

// The start error as the panel shows it: the part before the log excerpt, at most 220 characters.
export function startErrorSummary(lastError: string): string {
  const head = lastError.split(LOG_MARKER)[0]!.trim();
  if (head.length <= SUMMARY_LIMIT) return head;
  return `${head.slice(0, SUMMARY_LIMIT - 1).trimEnd()}…`;
}
