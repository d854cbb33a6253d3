// The local media the latest captures came from, kept in memory so that History entries made
// from them can play their audio: records of the last six hours, at most 64, each matched to at
// most one entry.
import { trimWhiteSpace } from '../../shared/shownText';
import type { HistoryListEntry } from './entries';

export interface CaptureRecord {
  kind: 'source' | 'recording';
  grantId?: string;
  path: string;
  sourceName: string;
  entryKind: 'file' | 'live';
  dictation?: boolean;
  capturedAtSec: number;
  enrollable?: boolean;
}

export type MediaLink = Pick<CaptureRecord, 'kind' | 'path' | 'grantId' | 'enrollable'>;

const KEEP_SECONDS = 21_600;
const KEEP_RECORDS = 64;
const MATCH_SECONDS = 120;

// A file's name in the form History keeps it: the upload drops line breaks, the kernel keeps
// the last path component and the store trims its white space. Both sides are compared so.
const keptName = (name: string | undefined) => trimWhiteSpace((name ?? '').replace(/[\r\n]/g, '').split(/[/\\]/).at(-1) ?? '');

export class RecentSources {
  private records: CaptureRecord[] = [];
  private readonly links = new Map<string, MediaLink>();

  record(capture: CaptureRecord, nowSec: number): void {
    this.records = [...this.records, capture]
      .filter((r) => nowSec - r.capturedAtSec <= KEEP_SECONDS)
      .sort((a, b) => b.capturedAtSec - a.capturedAtSec)
      .slice(0, KEEP_RECORDS);
  }

  // Links each entry without one to the nearest unused capture of its kind within two minutes.
  match(entries: readonly Pick<HistoryListEntry, 'id' | 'kind' | 'sourceName' | 'createdAt'>[]): void {
    for (const entry of entries) {
      if (this.links.has(entry.id)) continue;
      const created = Date.parse(entry.createdAt) / 1000;
      if (Number.isNaN(created)) continue;
      const fits = (r: CaptureRecord) =>
        r.entryKind === entry.kind &&
        Math.abs(r.capturedAtSec - created) <= MATCH_SECONDS &&
        (entry.kind === 'file' ? keptName(r.sourceName) === keptName(entry.sourceName) : (r.dictation ?? false) === (entry.sourceName === 'Dictation'));
      let best: CaptureRecord | null = null;
      for (const r of this.records) {
        if (fits(r) && (best === null || Math.abs(r.capturedAtSec - created) < Math.abs(best.capturedAtSec - created))) best = r;
      }
      if (best === null) continue;
      this.records = this.records.filter((r) => r !== best);
      const { kind, path, grantId, enrollable } = best;
      this.links.set(entry.id, { kind, path, ...(grantId !== undefined ? { grantId } : {}), ...(enrollable !== undefined ? { enrollable } : {}) });
    }
  }

  linkOf(id: string): MediaLink | undefined {
    return this.links.get(id);
  }

  forget(id: string): void {
    this.links.delete(id);
  }
}

// One registry for the window: the capture pages record into it, the History page reads it.
export const recentSources = new RecentSources();
