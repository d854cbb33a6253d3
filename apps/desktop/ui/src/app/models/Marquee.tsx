import { useLayoutEffect, useRef, useState, type CSSProperties, type ReactNode } from 'react';

// Scroll speed of an overflowing value, in pixels a second; never quicker than four seconds.
const PX_PER_S = 20;

// A value of a description list; one wider than its cell scrolls back and forth instead of
// being cut off.
export function MarqueeValue({ children }: { children: ReactNode }) {
  const outer = useRef<HTMLElement>(null);
  const inner = useRef<HTMLSpanElement>(null);
  const [shift, setShift] = useState(0);
  const measure = () => {
    const box = outer.current;
    const text = inner.current;
    if (box && text) setShift(Math.max(0, text.scrollWidth - box.clientWidth));
  };
  useLayoutEffect(measure);
  useLayoutEffect(() => {
    if (typeof ResizeObserver === 'undefined' || !outer.current) return;
    const observer = new ResizeObserver(measure);
    observer.observe(outer.current);
    return () => observer.disconnect();
  }, []);
  const style = shift > 0 ? ({ '--marquee-shift': `-${shift}px`, '--marquee-duration': `${Math.max(4, shift / PX_PER_S)}s` } as CSSProperties) : undefined;
  return (
    <dd ref={outer} className={shift > 0 ? 'marquee is-overflowing' : 'marquee'} style={style}>
      <span ref={inner} className="marquee-text">
        {children}
      </span>
    </dd>
  );
}
