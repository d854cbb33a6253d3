// Seconds ↔ milliseconds and the time labels of rows and subtitle files.

const MAX_SAFE_SECONDS = Number.MAX_SAFE_INTEGER / 1000;

export const TIMESTAMP_ERRORS = {
  notNumber: 'Timestamp seconds must be a number.',
  outOfRange: 'Timestamp seconds must produce a finite, non-negative, safe millisecond integer.',
  unsafeMillis: 'Timestamp milliseconds are outside the safe integer range.',
  notCanonical: 'Timestamp seconds are not canonical integer milliseconds.',
  notAfterStart: 'Timestamp end must be after timestamp start.',
} as const;

export class TimestampError extends Error {}

// Whole milliseconds of a time in seconds; throws with the fixed texts above.
export function secondsToMillis(seconds: number): number {
  if (!Number.isFinite(seconds) || seconds < 0 || seconds > MAX_SAFE_SECONDS) {
    throw new TimestampError(TIMESTAMP_ERRORS.outOfRange);
  }
  const millis = Math.round(seconds * 1000);
  if (!Number.isSafeInteger(millis)) throw new TimestampError(TIMESTAMP_ERRORS.unsafeMillis);
  return millis;
}

// The form used where a time is required: only numbers that are exactly whole milliseconds.
export function strictSecondsToMillis(seconds: unknown): number {
  if (typeof seconds !== 'number') throw new TimestampError(TIMESTAMP_ERRORS.notNumber);
  const millis = secondsToMillis(seconds);
  if (millis / 1000 !== seconds) throw new TimestampError(TIMESTAMP_ERRORS.notCanonical);
  return millis;
}

export function strictMillisPair(start: unknown, end: unknown): { start: number; end: number } {
  const pair = { start: strictSecondsToMillis(start), end: strictSecondsToMillis(end) };
  if (pair.end <= pair.start) throw new TimestampError(TIMESTAMP_ERRORS.notAfterStart);
  return pair;
}

const pad = (value: number | bigint, width: number) => String(value).padStart(width, '0');

// Minutes (unpadded, unbounded) and two-digit seconds, floored: 3725.4 → "62:05". Counts go
// through BigInt: past 10^21 a number's own text is "1e+21", which no time field reads.
export function rowTimeLabel(seconds: number): string {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${BigInt(Math.floor(whole / 60))}:${pad(whole % 60, 2)}`;
}

// Whole milliseconds of a time written in a subtitle: rounded, a negative or unwritable time as
// 0. Counted in BigInt: past 2^53 a number has no room for one millisecond more.
export function subtitleMillis(seconds: number): bigint {
  const rounded = Math.round(seconds * 1000);
  return BigInt(Number.isFinite(rounded) && rounded > 0 ? rounded : 0);
}

function millisTime(millis: bigint, separator: ',' | '.'): string {
  const totalSeconds = millis / 1000n;
  return `${pad(totalSeconds / 3600n, 2)}:${pad((totalSeconds / 60n) % 60n, 2)}:${pad(totalSeconds % 60n, 2)}${separator}${pad(millis % 1000n, 3)}`;
}

// HH:MM:SS followed by the separator and milliseconds, rounded to whole milliseconds first.
export const subtitleTime = (seconds: number, separator: ',' | '.') => millisTime(subtitleMillis(seconds), separator);

// A cue's timing line.
export const cueTiming = (start: bigint, end: bigint, separator: ',' | '.') => `${millisTime(start, separator)} --> ${millisTime(end, separator)}`;
