// A text as written files show it: the lines a reader breaks it into, or all on one line. The
// kernel's own renderings read texts the same way.

// Every separator some reader breaks a line at (Python's splitlines, editors that take U+2028
// for a new line), and the control characters no reader shows: a NUL ends the text for C
// readers and shows as U+FFFD in WebVTT, an ESC drives the terminal the file is printed on.
export const LINE_BREAK_CHARS = String.raw`\n\v\f\r\x1c-\x1e\x85\u2028\u2029`;
const LINE_BREAK = new RegExp(String.raw`\r\n|[${LINE_BREAK_CHARS}]`);
const UNSHOWN = /[\0-\x08\x0e-\x1b\x1f\x7f-\x84\x86-\x9f]/g;

// White space is the Unicode property, as the kernel reads it: String.prototype.trim also takes
// U+FEFF, which is no space, so a line of it would be lost here and kept by the kernel, and
// leaves U+0085, which the kernel trims. Only the ends are read, so a long text costs nothing.
const SHOWN = /[^\p{White_Space}]/u;
// Every White_Space character is one UTF-16 unit.
const WHITE_SPACE_UNIT = /^\p{White_Space}$/u;
const isWhiteSpace = (unit: string) => WHITE_SPACE_UNIT.test(unit);

export const trimWhiteSpace = (text: string) => {
  let start = 0;
  let end = text.length;
  while (start < end && isWhiteSpace(text.charAt(start))) start += 1;
  while (end > start && isWhiteSpace(text.charAt(end - 1))) end -= 1;
  return text.slice(start, end);
};

// The text's lines that hold more than white space. A blank line ends a cue in both subtitle
// formats and a Markdown paragraph, so one inside a text would start a new block with the rest.
export const shownLines = (text: string) =>
  text
    .replace(UNSHOWN, '')
    .split(LINE_BREAK)
    .filter((line) => SHOWN.test(line));

// The text on one line, its lines trimmed and joined by a space, as a Markdown reader shows a
// line break inside a paragraph. A name written so cannot start a line of its own.
export const oneLine = (text: string) => shownLines(text).map(trimWhiteSpace).join(' ');
