import { isObject } from '../../shared/isObject';
import { compareVersions, isPrerelease, parseVersion } from './semver';

export type UpdateChannel = 'stable' | 'preview';

export type UpdaterState =
  | { phase: 'idle' }
  | { phase: 'checking' }
  | { phase: 'up-to-date' }
  | { phase: 'available'; version: string; notes: string | null; notesZh: string | null; notesEn: string | null }
  | { phase: 'downloading'; version: string; pct: number; downloaded: number; total: number | null }
  | { phase: 'ready'; version: string }
  | { phase: 'ahead-of-channel'; channel: UpdateChannel }
  | { phase: 'error'; message: string };

export interface UpdateAnswer {
  version: string;
  currentVersion?: string | null;
  notes?: string | null;
  notesZh?: string | null;
  notesEn?: string | null;
}

const textOrNone = (v: unknown) => v === undefined || v === null || typeof v === 'string';

// The shell's answer to a check: an offer with its version and notes, or null for none.
export function readUpdateAnswer(v: unknown): UpdateAnswer | undefined {
  if (!isObject(v) || typeof v.version !== 'string' || ![v.currentVersion, v.notes, v.notesZh, v.notesEn].every(textOrNone)) return undefined;
  return v as unknown as UpdateAnswer;
}

export const APP_VERSION = '0.1.24';

const MISSING_PLATFORM = ['was not found in the response `platforms` object', 'were found in the response `platforms` object'];

// A check failure that only says this platform has no download: nothing to update to.
export const isMissingPlatform = (text: string) => MISSING_PLATFORM.some((m) => text.includes(m));

function effectiveCurrent(answered: string | null | undefined, own: string): string {
  if (!answered || !parseVersion(answered)) return own;
  if (!parseVersion(own)) return answered;
  return compareVersions(answered, own) > 0 ? answered : own;
}

// What a check's answer means for this channel and version.
export function stateFromAnswer(answer: UpdateAnswer | null, channel: UpdateChannel, own = APP_VERSION): UpdaterState {
  if (!answer) return { phase: 'up-to-date' };
  const current = effectiveCurrent(answer.currentVersion, own);
  const order = compareVersions(answer.version, current);
  if (channel === 'stable' && isPrerelease(answer.version)) {
    return order < 0 ? { phase: 'ahead-of-channel', channel: 'stable' } : { phase: 'up-to-date' };
  }
  if (order > 0) {
    return { phase: 'available', version: answer.version, notes: answer.notes ?? null, notesZh: answer.notesZh ?? null, notesEn: answer.notesEn ?? null };
  }
  return order < 0 ? { phase: 'ahead-of-channel', channel } : { phase: 'up-to-date' };
}

export function downloadPercent(downloaded: number, total: number | null | undefined): number {
  if (!total || total <= 0) return 0;
  return Math.min(100, Math.max(0, Math.round((downloaded / total) * 100)));
}

// The locale's notes, else the other language's, else the plain notes; blank gives null.
export function notesFor(locale: string, s: { notes: string | null; notesZh: string | null; notesEn: string | null }): string | null {
  const zh = locale.startsWith('zh');
  const pick = [zh ? s.notesZh : s.notesEn, zh ? s.notesEn : s.notesZh, s.notes].find((n) => typeof n === 'string' && n.trim() !== '');
  return pick ?? null;
}
