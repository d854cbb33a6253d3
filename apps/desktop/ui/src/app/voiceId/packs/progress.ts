import type { Requirement } from './plan';

// The dialog's download progress over the packs it set out to fetch, weighed by their sizes.

export interface PackProgress {
  // Index (from 1) and name of the first pack with an active transfer; null before any starts.
  current: { index: number; name: string } | null;
  // 0..100, or null when the sizes are unknown.
  percent: number | null;
}

// The index never moves backwards: `floor` is the last index shown.
export function packProgress(snapshot: readonly Requirement[], percentOf: (pull: string) => number | null | undefined, floor = 0): PackProgress {
  let at = snapshot.findIndex((r, i) => i + 1 >= floor && percentOf(r.variant.pull) !== undefined);
  if (at < 0 && floor > 0) at = Math.min(floor, snapshot.length) - 1;
  if (at < 0) return { current: null, percent: null };
  const total = snapshot.reduce((sum, r) => sum + r.variant.sizeBytes, 0);
  const own = percentOf(snapshot[at]!.variant.pull);
  if (total <= 0 || own === null || own === undefined) return { current: { index: at + 1, name: snapshot[at]!.model.name }, percent: null };
  const done = snapshot.slice(0, at).reduce((sum, r) => sum + r.variant.sizeBytes, 0);
  const percent = ((done + (snapshot[at]!.variant.sizeBytes * own) / 100) / total) * 100;
  return { current: { index: at + 1, name: snapshot[at]!.model.name }, percent: Math.min(100, Math.max(0, percent)) };
}
