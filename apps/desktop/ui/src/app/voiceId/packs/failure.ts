import type { TextKey } from '../../../shared/i18n';

// An install failure's message turned into a reason the user can act on; the first match wins.
const RULES: [RegExp, TextKey][] = [
  [/sha256 mismatch|checksum/, 'voiceId.failure.checksum'],
  [/size mismatch|integrity|damaged|gguf preflight|runtime path validation|pack invalid/, 'voiceId.failure.integrity'],
  [/network|connection refused|failed to fetch|timed? ?out|enotfound|offline|unreachable/, 'voiceId.failure.network'],
  [/license/, 'voiceId.failure.license'],
  [/cancel/, 'voiceId.failure.canceled'],
  [/not listed as installed|not installed yet|not installed/, 'voiceId.failure.notInstalled'],
  [/concurrent native session|http 429|busy/, 'voiceId.failure.busy'],
  [/disk|no space|enospc|not enough space/, 'voiceId.failure.disk'],
];

export function classifyPackFailure(message: string): TextKey {
  const text = message.trim().toLowerCase();
  return RULES.find(([pattern]) => pattern.test(text))?.[1] ?? 'voiceId.failure.generic';
}
