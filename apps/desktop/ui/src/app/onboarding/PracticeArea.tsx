import { useEffect, useRef, useState } from 'react';
import { useI18n } from '../../shared';
import { PracticeGesture, practiceWords, type GestureNaming } from './practice';

type PracticeState = 'ready' | 'listening' | 'done';

// Holding the gesture shows the demo words in a bubble; more than two words counts as done.
export function PracticeArea({ naming, onSuccess }: { naming: GestureNaming; onSuccess: () => void }) {
  const { locale } = useI18n();
  const [state, setState] = useState<PracticeState>('ready');
  const [shown, setShown] = useState(0);
  const stateRef = useRef(state);
  stateRef.current = state;
  const latestSuccess = useRef(onSuccess);
  latestSuccess.current = onSuccess;
  const { words, joiner, step } = practiceWords(locale);

  useEffect(() => {
    const gesture = new PracticeGesture(naming);
    const timers: ReturnType<typeof setTimeout>[] = [];
    let ticker: ReturnType<typeof setInterval> | undefined;
    let count = 0;
    const onDown = (e: KeyboardEvent) => {
      if (gesture.down(e) !== 'start' || stateRef.current !== 'ready') return;
      e.preventDefault();
      count = 1;
      setShown(1);
      setState('listening');
      ticker = setInterval(() => setShown((count = Math.min(words.length, count + 1))), step);
    };
    const onUp = (e: KeyboardEvent) => {
      if (gesture.up(e) !== 'stop' || stateRef.current !== 'listening') return;
      clearInterval(ticker);
      if (count > 2) {
        setShown(words.length);
        timers.push(setTimeout(() => setState('done'), 260));
        timers.push(setTimeout(() => latestSuccess.current(), 900));
      } else {
        setShown(0);
        setState('ready');
      }
    };
    window.addEventListener('keydown', onDown);
    window.addEventListener('keyup', onUp);
    return () => {
      window.removeEventListener('keydown', onDown);
      window.removeEventListener('keyup', onUp);
      clearInterval(ticker);
      timers.forEach(clearTimeout);
    };
  }, [naming, words.length, step]);

  const text = words.slice(0, shown).join(joiner);
  return (
    <div className="ob-try" data-state={state}>
      <div className="dct-bubble-stage" aria-live="polite">
        {state === 'done' ? (
          <p className="dct-target inserted">
            {text}
            <span className="dct-cursor" />
          </p>
        ) : state === 'listening' ? (
          <div className="dct-bubble dct-bubble-inline" data-state="listening">
            {text}
          </div>
        ) : null}
      </div>
    </div>
  );
}
