// A text as written files show it: the lines a reader breaks it into, or all on one line. The
// kernel's own renderings read texts the same way.

// Every separator some reader breaks a line at (Python's splitlines, editors that take U+2028
// for a new line), and the control characters no reader shows: a NUL ends the text for C
// readers and shows as U+FFFD in WebVTT, an ESC drives the terminal the file is printed on.
export const LINE_BREAK_CHARS = String.raw`\n\v\f\r\x1c-\x1e\x85\u2028\u2029`;
const LINE_BREAK = new RegExp(String.raw`\r\n|[${LINE_BREAK_CHARS}]`);
const UNSHOWN = /[\0-\x08\x0e-\x1b\x1f\x7f-\x84\x86-\x9f]/g;

// White space is the Unicode property, as the kernel reads it: String.prototype.trim also takes
// U+FEFF, which is no space, so a line of it would be lost here and kept by the kernel. The end
// is matched only where a run of spaces starts: tried inside a long run, each try scans it again.
const SHOWN = /[^\p{White_Space}]/u;
const EDGE_SPACE = /^\p{White_Space}+|(?<!\p{White_Space})\p{White_Space}+$/gu;

export const trimWhiteSpace = (text: string) => text.replace(EDGE_SPACE, '');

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
