// Checks of the derived text store's timed-reservation replies.
export const STORE_MAX_BYTES = 67_108_864;
export const RESERVATION_WINDOW_MS = 30_000;
const RESERVATION_TOKEN = /^reservation-v1-[0-9a-f]{64}$/;

export interface PreflightReply {
  ok: boolean;
  existingRecords: number;
  projectedRecords: number;
  estimatedBytes: number;
  maxBytes: number;
  reservationToken?: string;
  expiresAtMs?: number;
  errorCode?: string;
}

const PREFLIGHT_KEYS = new Set(['ok', 'existingRecords', 'projectedRecords', 'estimatedBytes', 'maxBytes', 'reservationToken', 'expiresAtMs', 'errorCode']);
const count = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value) && value >= 0;
const expiryInWindow = (value: unknown, nowMs: number) =>
  typeof value === 'number' && Number.isSafeInteger(value) && value > nowMs && value <= nowMs + RESERVATION_WINDOW_MS;

export function readPreflight(value: unknown, nowMs: number): PreflightReply {
  const invalid = () => new Error('The derived text preflight returned an invalid result.');
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw invalid();
  const reply = value as Record<string, unknown>;
  if (Object.keys(reply).some((key) => !PREFLIGHT_KEYS.has(key))) throw invalid();
  const { ok, existingRecords, projectedRecords, estimatedBytes, maxBytes, reservationToken, expiresAtMs, errorCode } = reply;
  if (typeof ok !== 'boolean' || !count(existingRecords) || !count(projectedRecords) || !count(estimatedBytes)) throw invalid();
  if (projectedRecords < existingRecords || maxBytes !== STORE_MAX_BYTES) throw invalid();
  if (ok) {
    if (errorCode !== undefined || typeof reservationToken !== 'string' || !RESERVATION_TOKEN.test(reservationToken)) throw invalid();
    if (!expiryInWindow(expiresAtMs, nowMs)) throw invalid();
  } else if (errorCode !== 'resource_limit' || reservationToken !== undefined || expiresAtMs !== undefined) {
    throw invalid();
  }
  return reply as unknown as PreflightReply;
}

export function readRenewal(value: unknown, nowMs: number): { ok: boolean; expiresAtMs?: number } {
  const invalid = () => new Error('The derived text reservation renewal returned an invalid result.');
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw invalid();
  const { ok, expiresAtMs, ...rest } = value as Record<string, unknown>;
  if (Object.keys(rest).length > 0 || typeof ok !== 'boolean') throw invalid();
  if (ok ? !expiryInWindow(expiresAtMs, nowMs) : expiresAtMs !== undefined) throw invalid();
  return ok ? { ok, expiresAtMs: expiresAtMs as number } : { ok };
}

export function readRelease(value: unknown): boolean {
  if (typeof value !== 'boolean') throw new Error('The derived text reservation release returned an invalid result.');
  return value;
}
