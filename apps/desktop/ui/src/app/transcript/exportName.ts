// The file name an export or auto-save gets from its source's name.
import { clustersFrom, graphemeSegmenter } from '../../shared/graphemes';

const FALLBACK_BASE = 'vestral-transcript';
// The longest file name, in UTF-8 bytes, that Linux file systems hold.
const MAX_NAME_BYTES = 255;
const utf8 = new TextEncoder();

// The text without its trailing run of `chars`. A loop, since an anchored /[…]+$/ retries from
// every position of a long run that is not at the end, which freezes the page on a long name.
export function dropTrailing(text: string, chars: string): string {
  let end = text.length;
  while (end > 0 && chars.includes(text[end - 1]!)) end -= 1;
  return text.slice(0, end);
}

// Besides the characters Windows refuses: DEL, the C1 controls and the overrides that reorder
// the text around them, which would show "evil\u202Etxt.srt" as "eviltrs.txt".
const UNSAFE = /[<>:"/\\|?*\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/g;
// Windows opens a device, not a file, for these names before the first full stop (spaces before
// it aside), whatever the extension: "con.txt" cannot be saved, "con air.txt" can.
const DEVICE = /^(con|prn|aux|nul|conin\$|conout\$|com[0-9\u00b9\u00b2\u00b3]|lpt[0-9\u00b9\u00b2\u00b3])(?= *(?:$|\.))/i;

export function exportBaseName(source: string): string {
  const component = dropTrailing(source.trim(), '/\\').split(/[/\\]/).at(-1) ?? '';
  const dot = component.lastIndexOf('.');
  const stem = dot > 0 ? component.slice(0, dot) : component;
  const spaced = stem.replace(UNSAFE, '-').replace(/\s+/g, ' ').trim();
  const base = dropTrailing(spaced, '. ').replace(DEVICE, '$1-');
  return base === '' ? FALLBACK_BASE : base;
}

// `base` followed by `tail`, the base cut at a whole character so that the name fits: a source
// whose name is already as long as allowed would otherwise give an export name none can hold.
// A character is what the reader sees as one: cut between code points, "é" written as e and
// its accent would lose the accent, a flag would leave half of itself.
export function nameWithin(base: string, tail: string): string {
  let room = MAX_NAME_BYTES - utf8.encode(tail).length;
  let kept = '';
  for (const cluster of clustersFrom(base, 0, graphemeSegmenter())) {
    room -= utf8.encode(cluster).length;
    if (room < 0) break;
    kept += cluster;
  }
  const cut = kept.length < base.length ? dropTrailing(kept, '. ') : kept;
  return `${cut === '' ? FALLBACK_BASE : cut}${tail}`;
}

export const exportFileName = (source: string, extension: string) => nameWithin(exportBaseName(source), `.${extension}`);
