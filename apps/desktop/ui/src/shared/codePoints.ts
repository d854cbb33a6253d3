import { clustersFrom, graphemeSegmenter, isHighSurrogate, isLowSurrogate, type Segmenter } from './graphemes';

// Lengths as the kernel bounds names and labels: in code points, so a character outside the
// basic plane (an emoji, a CJK Extension B letter) counts once, not as its two UTF-16 units.

export function codePointLength(text: string): number {
  let n = text.length;
  for (let i = 0; i + 1 < text.length; i++) {
    if (isHighSurrogate(text.charCodeAt(i)) && isLowSurrogate(text.charCodeAt(i + 1))) {
      n--;
      i++;
    }
  }
  return n;
}

export interface LimitedEdit {
  text: string;
  // Where the caret goes: after what was kept of the insertion.
  caret: number;
}

// An edit from `before` to `after` held to `limit` code points as a field's typing limit holds
// it: what was inserted is cut to fit, at whole characters (grapheme clusters), and what was
// there stays, even when it is already past the limit. Null when the edit fits as it stands.
export function limitEdit(before: string, after: string, limit: number, seg: Segmenter | null = graphemeSegmenter()): LimitedEdit | null {
  if (codePointLength(after) <= limit) return null;
  const most = Math.min(before.length, after.length);
  let start = 0;
  while (start < most && before.charCodeAt(start) === after.charCodeAt(start)) start++;
  // Neither end of the insertion may fall inside a surrogate pair.
  if (start > 0 && isHighSurrogate(after.charCodeAt(start - 1))) start--;
  let kept = 0;
  while (kept < most - start && before.charCodeAt(before.length - 1 - kept) === after.charCodeAt(after.length - 1 - kept)) kept++;
  if (kept > 0 && isLowSurrogate(after.charCodeAt(after.length - kept))) kept--;
  const head = after.slice(0, start);
  const tail = after.slice(after.length - kept);
  let room = limit - codePointLength(head) - codePointLength(tail);
  const insertion = after.slice(start, after.length - kept);
  let inserted = '';
  for (const cluster of clustersFrom(insertion, 0, seg)) {
    room -= codePointLength(cluster);
    if (room < 0) break;
    inserted += cluster;
  }
  // A text over the limit that only shrank keeps the edit as it stands.
  if (inserted === insertion) return null;
  return { text: head + inserted + tail, caret: start + inserted.length };
}
