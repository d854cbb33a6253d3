import { useEffect, useRef, useState } from 'react';
import { logStage, subscribe } from '../shared';
import type { BubbleWords } from '../shared/dictationBubble';
import { DictationBubble } from './DictationBubble';

type BubblePayload = Partial<BubbleWords>;

// The dictation overlay: the last bubble payload; the shell shows, hides and sizes the window.
export function DictationBubbleView() {
  const [payload, setPayload] = useState<BubblePayload | null>(null);
  const painted = useRef(false);
  useEffect(() => {
    logStage('pill', 'prewarm_mount');
    return subscribe<BubblePayload>('vestral://dictation/bubble', ({ payload: next }) => setPayload(next ?? null));
  }, []);
  const showing = payload !== null && payload.state !== undefined && payload.state !== 'idle';
  useEffect(() => {
    if (!showing) {
      painted.current = false;
      return;
    }
    if (painted.current) return;
    painted.current = true;
    requestAnimationFrame(() => logStage('pill', 'bubble_paint'));
  }, [showing]);
  return (
    <div className="overlay-stage">
      {showing ? (
        <DictationBubble
          state={payload.state!}
          words={payload.words ?? []}
          text={payload.text}
          detail={payload.detail ?? undefined}
          showStatus={false}
        />
      ) : (
        <DictationBubble state="listening" words={[]} showStatus={false} />
      )}
    </div>
  );
}
