import { readChoice, readFlag, writeFlag, writeSetting } from '../localSettings';
import type { InvokeArgs } from '../bridge';

// Recordings a capture saved, their retention and the pruning of old ones.

export const RETENTIONS = ['never', 'last5', 'week', 'month', 'quarter', 'year'] as const;
export type Retention = (typeof RETENTIONS)[number];
export const PRUNE_PERIOD_MS = 24 * 60 * 60 * 1000;

export const readRecordingRetention = (): Retention => readChoice('recordingRetention', RETENTIONS, 'month');
export const writeRecordingRetention = (value: Retention) => writeSetting('recordingRetention', value);
export const readAutoSaveRecording = () => readFlag('autoSaveRecording', false);
export const writeAutoSaveRecording = (on: boolean) => writeFlag('autoSaveRecording', on);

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
