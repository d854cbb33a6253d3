import type { TextKey, Translate } from '../shared/i18n';
export interface BusyFlags {
  transcription: boolean;
  dictation: boolean;
  live: boolean;
  transfer: boolean;
}

const ORDER: [keyof BusyFlags, TextKey][] = [
  ['transcription', 'busy.transcription'],
  ['dictation', 'busy.dictation'],
  ['live', 'busy.live'],
  ['transfer', 'busy.transfer'],
];

// The running work a restart would cancel, in the locale's list style; null when nothing runs.
export function busySummary(flags: BusyFlags, locale: string, t: Translate): string | null {
  const parts = ORDER.filter(([flag]) => flags[flag]).map(([, key]) => t(key));
  return parts.length ? parts.join(locale === 'zh-CN' ? '、' : ', ') : null;
}
