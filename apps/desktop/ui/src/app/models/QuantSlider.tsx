import { useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { snapStep } from './families';

interface QuantSliderProps {
  label: string;
  steps: { id: string; label: string; marks: string }[];
  available: readonly boolean[];
  index: number;
  onChoose: (index: number) => void;
}

interface Drag {
  pointer: number;
  startX: number;
  fraction: number;
  moved: boolean;
}

// Movement below this is a click on a step, not a drag.
const DRAG_PX = 3;

// The version axis: one step per quant, disabled where the size lacks it. Keys move by enabled
// steps; a drag carries the thumb along and, released, snaps it to the nearest enabled step.
export function QuantSlider({ label, steps, available, index, onChoose }: QuantSliderProps) {
  const ref = useRef<HTMLDivElement>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const count = steps.length;
  const fractionAt = (x: number) => {
    const box = ref.current?.getBoundingClientRect();
    return box && box.width > 0 ? (x - box.left) / box.width : 0;
  };

  const onKeyDown = (e: KeyboardEvent) => {
    const enabled = steps.map((_, i) => i).filter((i) => available[i]);
    const pick = (i: number | undefined) => i !== undefined && onChoose(i);
    if (e.key === 'ArrowRight' || e.key === 'ArrowUp') pick(enabled.find((i) => i > index));
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowDown') pick([...enabled].reverse().find((i) => i < index));
    else if (e.key === 'Home') pick(enabled[0]);
    else if (e.key === 'End') pick(enabled[enabled.length - 1]);
    else return;
    e.preventDefault();
  };

  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag || drag.pointer !== e.pointerId) return;
    const moved = drag.moved || Math.abs(e.clientX - drag.startX) > DRAG_PX;
    // Captured only once it is a drag, so that a plain click still reaches its step.
    if (moved && !drag.moved) e.currentTarget.setPointerCapture?.(e.pointerId);
    setDrag({ ...drag, fraction: fractionAt(e.clientX), moved });
  };
  const onPointerUp = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag || drag.pointer !== e.pointerId) return;
    setDrag(null);
    if (!drag.moved) return;
    const step = snapStep(fractionAt(e.clientX), available);
    if (step >= 0) onChoose(step);
  };

  const dragging = drag?.moved === true;
  const at = dragging ? Math.min(Math.max(drag.fraction - 0.5 / count, 0), 1 - 1 / count) : index / count;
  return (
    <div
      ref={ref}
      className="quant-slider"
      role="slider"
      tabIndex={0}
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={count - 1}
      aria-valuenow={index}
      aria-valuetext={steps[index]?.label}
      onKeyDown={onKeyDown}
      onPointerDown={(e) => e.button === 0 && setDrag({ pointer: e.pointerId, startX: e.clientX, fraction: fractionAt(e.clientX), moved: false })}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={() => setDrag(null)}
    >
      <span className={dragging ? 'quant-thumb is-dragging' : 'quant-thumb'} aria-hidden="true" style={{ left: `calc(3px + (100% - 6px) * ${at})`, width: `calc((100% - 6px) / ${count})` }} />
      {steps.map((s, i) => (
        <span
          key={s.id}
          className={['quant-step', i === index ? 'is-selected' : '', available[i] ? '' : 'disabled'].filter(Boolean).join(' ')}
          data-quant={s.id}
          onClick={() => available[i] && onChoose(i)}
        >
          <span className="quant-step-label">{s.label}</span>
          {s.marks ? <span className="quant-step-marks">{s.marks}</span> : null}
        </span>
      ))}
    </div>
  );
}
