import { mirrorLocalSetting } from '../localSettings';
import type { InvokeArgs } from '../bridge';

// Recordings a capture saved, their retention and the pruning of old ones.

export const RETENTION_KEY = 'vestral.experimental.recordingRetention';
export const AUTO_SAVE_KEY = 'vestral.experimental.autoSaveRecording';
export const RETENTIONS = ['never', 'last5', 'week', 'month', 'quarter', 'year'] as const;
export type Retention = (typeof RETENTIONS)[number];
export const PRUNE_PERIOD_MS = 24 * 60 * 60 * 1000;

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    return;
  }
  void mirrorLocalSetting(key, value);
}

export function readRecordingRetention(): Retention {
  const v = read(RETENTION_KEY);
  return (RETENTIONS as readonly string[]).includes(v ?? '') ? (v as Retention) : 'month';
}

export const writeRecordingRetention = (value: Retention) => write(RETENTION_KEY, value);
export const readAutoSaveRecording = () => read(AUTO_SAVE_KEY) === '1';
export const writeAutoSaveRecording = (on: boolean) => write(AUTO_SAVE_KEY, on ? '1' : '0');

export async function pruneRecordings(invoke: (cmd: string, args: InvokeArgs) => Promise<unknown>, { force = false } = {}): Promise<void> {
  if (!force && !readAutoSaveRecording()) return;
  try {
    await invoke('recordings_prune', { retention: readRecordingRetention() });
  } catch (error) {
    console.warn('Failed to prune auto-saved recordings', error);
  }
}

const SAVED = 'Recording saved: ';

// The file a "Recording saved: " diagnostic names, and when it was captured (Unix seconds).
export function savedRecordingOf(diagnostic: string, nowSeconds = Math.floor(Date.now() / 1000)): { path: string; capturedAt: number } | null {
  if (!diagnostic.startsWith(SAVED)) return null;
  const path = diagnostic.slice(SAVED.length).trim();
  if (!path) return null;
  const m = /-(\d+)\.wav$/.exec(path);
  return { path, capturedAt: m ? Number(m[1]) : nowSeconds };
}
