export interface BusyFlags {
  transcription: boolean;
  dictation: boolean;
  live: boolean;
  transfer: boolean;
}

const ORDER: [keyof BusyFlags, string][] = [
  ['transcription', 'busy.transcription'],
  ['dictation', 'busy.dictation'],
  ['live', 'busy.live'],
  ['transfer', 'busy.transfer'],
];

// The running work a restart would cancel, in the locale's list style; null when nothing runs.
export function busySummary(flags: BusyFlags, locale: string, t: (key: string) => string): string | null {
  const parts = ORDER.filter(([flag]) => flags[flag]).map(([, key]) => t(key));
  return parts.length ? parts.join(locale === 'zh-CN' ? '、' : ', ') : null;
}
