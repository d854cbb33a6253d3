import { useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent } from 'react';
import { Icon } from './Icon';

export type SegmentOption = string | { id: string; label?: string; short?: string; icon?: string; disabled?: boolean; title?: string };

interface SegmentedControlProps {
  value: string;
  options: readonly SegmentOption[];
  onChange: (id: string) => void;
  style?: CSSProperties;
  disabled?: boolean;
  'aria-label'?: string;
  'aria-labelledby'?: string;
  'aria-describedby'?: string;
}

const norm = (o: SegmentOption) => (typeof o === 'string' ? { id: o } : o);

// The option a key moves to: the next or previous enabled one (wrapping), or the first or last
// enabled one; null for other keys.
export function segmentTarget(options: readonly SegmentOption[], current: string, key: string): string | null {
  const enabled = options.map(norm).filter((o) => !o.disabled);
  if (enabled.length === 0) return null;
  const all = options.map(norm);
  const at = all.findIndex((o) => o.id === current);
  const step = (dir: number) => {
    for (let i = 1; i <= all.length; i++) {
      const o = all[(((at + dir * i) % all.length) + all.length) % all.length]!;
      if (!o.disabled) return o.id;
    }
    return null;
  };
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return step(1);
    case 'ArrowLeft':
    case 'ArrowUp':
      return step(-1);
    case 'Home':
      return enabled[0]!.id;
    case 'End':
      return enabled[enabled.length - 1]!.id;
    default:
      return null;
  }
}

export function SegmentedControl({ value, options, onChange, style, disabled, ...aria }: SegmentedControlProps) {
  const group = useRef<HTMLDivElement>(null);
  const [thumb, setThumb] = useState<{ left: number; width: number; animate: boolean } | null>(null);
  const list = options.map(norm);

  // The thumb follows the selected button; its first placement does not slide.
  useLayoutEffect(() => {
    const button = group.current?.querySelector<HTMLElement>('button.on');
    if (!button) return setThumb(null);
    setThumb((prev) => ({ left: button.offsetLeft, width: button.offsetWidth, animate: prev !== null }));
  }, [value, options.length]);

  const onKey = (e: KeyboardEvent) => {
    if (disabled) return;
    const next = segmentTarget(options, value, e.key);
    if (next === null) return;
    e.preventDefault();
    if (next !== value) onChange(next);
    const buttons = group.current ? [...group.current.querySelectorAll<HTMLElement>('button')] : [];
    buttons.find((b) => b.dataset.id === next)?.focus();
  };

  return (
    <div ref={group} className={disabled ? 'segmented disabled' : 'segmented'} role="radiogroup" style={style} onKeyDown={onKey} {...aria}>
      {thumb ? (
        <span
          className="segmented-thumb"
          aria-hidden="true"
          style={{ left: thumb.left, width: thumb.width, transition: thumb.animate ? undefined : 'none' }}
        />
      ) : null}
      {list.map((o) => {
        const on = o.id === value;
        return (
          <button
            key={o.id}
            type="button"
            role="radio"
            aria-checked={on}
            data-id={o.id}
            className={[on ? 'on' : '', o.disabled ? 'disabled' : ''].filter(Boolean).join(' ') || undefined}
            disabled={disabled || o.disabled}
            title={o.title}
            tabIndex={on ? 0 : -1}
            onClick={() => !on && onChange(o.id)}
          >
            {o.icon ? <Icon name={o.icon} size={14} /> : null}
            <span>{o.short ?? o.label ?? o.id}</span>
          </button>
        );
      })}
    </div>
  );
}
