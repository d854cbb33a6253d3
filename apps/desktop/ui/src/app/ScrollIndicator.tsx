import { useEffect, useState, type RefObject } from 'react';

const MIN_THUMB = 28;
const LINGER_MS = 1_000;

export function thumbGeometry(scrollTop: number, scrollHeight: number, clientHeight: number): { top: number; height: number } | null {
  if (scrollHeight <= clientHeight || clientHeight <= 0) return null;
  const height = Math.max(MIN_THUMB, (clientHeight / scrollHeight) * clientHeight);
  const travel = clientHeight - height;
  const top = (scrollTop / (scrollHeight - clientHeight)) * travel;
  return { top: Math.min(travel, Math.max(0, top)), height };
}

// The main area hides its own scrollbar; this thin one shows while it scrolls and a second after.
export function ScrollIndicator({ target }: { target: RefObject<HTMLElement | null> }) {
  const [thumb, setThumb] = useState<{ top: number; height: number } | null>(null);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    const el = target.current;
    if (!el) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const onScroll = () => {
      setThumb(thumbGeometry(el.scrollTop, el.scrollHeight, el.clientHeight));
      setShown(true);
      clearTimeout(timer);
      timer = setTimeout(() => setShown(false), LINGER_MS);
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      clearTimeout(timer);
      el.removeEventListener('scroll', onScroll);
    };
  }, [target]);
  if (!thumb) return null;
  return (
    <div className={shown ? 'scroll-indicator shown' : 'scroll-indicator'} aria-hidden="true">
      <span className="scroll-indicator-thumb" style={{ top: thumb.top, height: thumb.height }} />
    </div>
  );
}
