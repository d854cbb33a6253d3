// CJK ideographs, kana and full-width forms: text made of them is set without spaces.
export function isWideCodePoint(cp: number): boolean {
  return (
    (cp >= 0x2e80 && cp <= 0x30ff) ||
    (cp >= 0x31f0 && cp <= 0xfaff) ||
    (cp >= 0xff01 && cp <= 0xff65) ||
    (cp >= 0x20000 && cp <= 0x2fa1f)
  );
}

export const isWideChar = (ch: string | undefined) => ch !== undefined && isWideCodePoint(ch.codePointAt(0)!);

export const hasWideChar = (chars: readonly string[]) => chars.some(isWideChar);
