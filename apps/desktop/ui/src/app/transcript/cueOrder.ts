// The order subtitle cues are written in, as the kernel writes its own.

export interface TimedCue {
  start: bigint;
  end: bigint;
}

// The cues by their starts (a model may go back in time between segments, and merged results
// interleave), rows that start together in their own order; each starting no earlier than the
// one before ends, since players drop or misplace a cue that overlaps, and lasting a millisecond
// at least, since they never show one that ends before it starts.
export function inSequence<T extends TimedCue>(cues: readonly T[]): T[] {
  const sorted = [...cues].sort((a, b) => (a.start < b.start ? -1 : a.start > b.start ? 1 : 0));
  let previousEnd = 0n;
  return sorted.map((cue) => {
    const start = cue.start > previousEnd ? cue.start : previousEnd;
    const end = cue.end > start ? cue.end : start + 1n;
    previousEnd = end;
    return { ...cue, start, end };
  });
}
