// Removes credentials and the user's name from a text before it reaches the desktop log.

const RULES: [RegExp, string | ((...groups: string[]) => string)][] = [
  [/authorization\s*:[^\r\n]*/gi, 'Authorization: [redacted]'],
  [/\bbearer\s+\S+/gi, 'Bearer [redacted]'],
  [/\bhf_[A-Za-z0-9]{10,}\b/g, '[redacted-token]'],
  [
    /\b((?:api[_-]?key|access[_-]?token|token|secret)\s*[:=])\s*["']?[A-Za-z0-9._~+/=-]{6,}["']?/gi,
    (_match, lead: string) => `${lead} [redacted]`,
  ],
  [/\/(?:Users|home)\/[^/\\\s]+/g, '~'],
  [/\b[A-Za-z]:\\Users\\[^\\/\s]+/g, '~'],
];

export function redactLogText(text: string): string {
  let out = text;
  for (const [pattern, replacement] of RULES) {
    out = typeof replacement === 'string' ? out.replace(pattern, replacement) : out.replace(pattern, replacement);
  }
  return out;
}
