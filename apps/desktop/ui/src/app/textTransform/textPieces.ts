import type { ProviderKind } from './profiles';

// Cutting a long text into provider-sized pieces, counted in code points, at the gentlest break.
export interface TextPiece {
  text: string;
  separator: string;
}

export function chunkLimit(provider: ProviderKind): number {
  if (provider === 'google_free') return 5000;
  if (provider === 'microsoft_free') return 1800;
  return 8000;
}

const isSpace = (c: string | undefined) => c !== undefined && /\s/u.test(c);
const isLineBreak = (c: string | undefined) => c === '\n' || c === '\r';
const SENTENCE_MARKS = new Set(['.', '!', '?', '。', '！', '？', '；', ';']);

function lineBreaksIn(points: readonly string[], from: number): { end: number; breaks: number } {
  let end = from;
  let breaks = 0;
  while (end < points.length && isSpace(points[end])) {
    if (points[end] === '\n' || (points[end] === '\r' && points[end + 1] !== '\n')) breaks++;
    end++;
  }
  return { end, breaks };
}

function separatorOf(run: readonly string[], breaks: number): string {
  if (breaks >= 2) return '\n\n';
  if (breaks === 1) return '\n';
  return run.length > 0 ? ' ' : '';
}

type BreakKind = (points: readonly string[], at: number) => boolean;
const BREAK_KINDS: readonly BreakKind[] = [
  (p, at) => isSpace(p[at]) && (at === 0 || !isSpace(p[at - 1])) && lineBreaksIn(p, at).breaks >= 2,
  (p, at) => isLineBreak(p[at]),
  (p, at) => SENTENCE_MARKS.has(p[at] ?? ''),
  (p, at) => isSpace(p[at]),
];
const SENTENCE_KIND = 2;

export function cutIntoPieces(text: string, maxChars: number): TextPiece[] {
  if (!Number.isSafeInteger(maxChars) || maxChars <= 0) throw new Error('Text transform chunk size must be a positive safe integer.');
  const points = Array.from(text.trim());
  const pieces: TextPiece[] = [];
  let i = 0;
  while (i < points.length) {
    if (i + maxChars >= points.length) {
      pieces.push({ text: points.slice(i).join(''), separator: '' });
      break;
    }
    let cut: { end: number } | null = null;
    const lowest = i + Math.max(1, Math.floor(maxChars / 2));
    for (const [kind, isBreak] of BREAK_KINDS.entries()) {
      for (let at = i + maxChars - 1; at >= lowest && !cut; at--) {
        if (!isBreak(points, at)) continue;
        let end = at + 1;
        if (kind !== SENTENCE_KIND) {
          end = at;
          while (end > i && isSpace(points[end - 1])) end--;
          if (end === i) continue;
        }
        cut = { end };
      }
      if (cut) break;
    }
    if (!cut) {
      pieces.push({ text: points.slice(i, i + maxChars).join(''), separator: '' });
      i += maxChars;
      continue;
    }
    const { end: next, breaks } = lineBreaksIn(points, cut.end);
    pieces.push({ text: points.slice(i, cut.end).join(''), separator: separatorOf(points.slice(cut.end, next), breaks) });
    i = next;
  }
  return pieces.filter((p) => p.text !== '');
}
