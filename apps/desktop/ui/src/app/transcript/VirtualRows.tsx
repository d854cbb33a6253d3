// A scrolling list that keeps only the rows near the viewport in the document. Row heights are
// estimated (one figure, or one per row) until measured.
import { type ReactNode, useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';

interface VirtualRowsProps {
  count: number;
  estimate: number | ((index: number) => number);
  overscan: number;
  gap: number;
  renderRow: (index: number) => ReactNode;
  className?: string;
  // Given, the rows are a list of that name, each row one of its items.
  label?: string;
  // Heard while the end of the list is within `nearEndPx` of the view.
  onNearEnd?: () => void;
  nearEndPx?: number;
}

export function VirtualRows({ count, estimate, overscan, gap, renderRow, className, label, onNearEnd, nearEndPx = 0 }: VirtualRowsProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  const [heights, setHeights] = useState<Map<number, number>>(() => new Map());

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const update = () => setViewport(element.clientHeight);
    update();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(update);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // offsets[i] is the top of row i; offsets[count] the whole height.
  const offsets = useMemo(() => {
    const tops = new Array<number>(count + 1);
    tops[0] = 0;
    const guess = typeof estimate === 'number' ? () => estimate : estimate;
    for (let i = 0; i < count; i += 1) tops[i + 1] = tops[i]! + (heights.get(i) ?? guess(i)) + gap;
    return tops;
  }, [count, heights, estimate, gap]);

  let first = 0;
  while (first < count && offsets[first + 1]! <= scrollTop) first += 1;
  let last = first;
  while (last < count && offsets[last]! < scrollTop + viewport) last += 1;
  const from = Math.max(0, first - overscan);
  const to = Math.min(count, last + overscan);

  const measure = useCallback((index: number, element: HTMLElement | null) => {
    if (!element) return;
    const height = element.getBoundingClientRect().height;
    if (height <= 0) return;
    setHeights((known) => {
      if (known.get(index) === height) return known;
      const next = new Map(known);
      next.set(index, height);
      return next;
    });
  }, []);

  const rows: ReactNode[] = [];
  for (let i = from; i < to; i += 1) {
    rows.push(
      <div key={i} ref={(element) => measure(i, element)} role={label === undefined ? undefined : 'listitem'} style={{ position: 'absolute', top: offsets[i], left: 0, right: 0 }}>
        {renderRow(i)}
      </div>,
    );
  }
  return (
    <div
      ref={scroller}
      className={className}
      data-virtual="true"
      onScroll={(e) => {
        const { scrollTop: top, clientHeight } = e.currentTarget;
        setScrollTop(top);
        if (onNearEnd && offsets[count]! - (top + clientHeight) <= nearEndPx) onNearEnd();
      }}
    >
      <div role={label === undefined ? undefined : 'list'} aria-label={label} style={{ position: 'relative', height: offsets[count] }}>
        {rows}
      </div>
    </div>
  );
}
