// Removes credentials and the user's name from a text before it reaches the desktop log.

const RULES: [RegExp, string | ((...groups: string[]) => string)][] = [
  [/authorization\s*:[^\r\n]*/gi, 'Authorization: [redacted]'],
  [/\bbearer\s+\S+/gi, 'Bearer [redacted]'],
  [/\bhf_[A-Za-z0-9]{10,}\b/g, '[redacted-token]'],
  // Text-provider keys standing alone, as the shell's own log redaction removes them.
  [/\b(?:sk-[A-Za-z0-9_-]{16,}|AIza[0-9A-Za-z_-]{35})/g, '[redacted-key]'],
  // key=value, key: value and JSON's "key":"value"; the quotes stay so the text keeps its shape.
  [
    /\b((?:api[_-]?key|(?:access|refresh)[_-]?token|token|(?:client[_-]?)?secret|password|passwd)["']?\s*[:=]\s*)(?:(["'])[^"'\r\n]+\2|[^\s"',;&}]{6,})/gi,
    (_match, lead: string, quote: string | undefined) => `${lead}${quote ?? ''}[redacted]${quote ?? ''}`,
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
