type LetterKey = Pick<KeyboardEvent, 'key' | 'code'>;

// The Latin letter a Ctrl or Meta shortcut names, lower case, or null. The layout's own letter comes
// first, so Dvorak and AZERTY keep theirs; a key that gives a letter of another script (Cyrillic,
// Greek) names the Latin letter of its physical place, as desktop applications do. Punctuation
// (AZERTY's "," on the M key) names no letter.
export function shortcutLetter(e: LetterKey): string | null {
  if (/^[a-z]$/i.test(e.key)) return e.key.toLowerCase();
  const place = /^Key([A-Z])$/.exec(e.code);
  return place && [...e.key].length === 1 && e.key.codePointAt(0)! > 0x7f ? place[1]!.toLowerCase() : null;
}

// The digit a Ctrl or Meta shortcut names, or null: the key's own digit, else the digit of its place
// on the number row where the layout gives another character there (AZERTY's "&" on the 1 key).
export function shortcutDigit(e: LetterKey): string | null {
  if (/^[0-9]$/.test(e.key)) return e.key;
  const place = /^Digit([0-9])$/.exec(e.code);
  return place && [...e.key].length === 1 ? place[1]! : null;
}
