import { useEffect, useState } from 'react';
import { Icon, useI18n } from '../../shared';
import { tutorialFrame, tutorialLoopLength, tutorialText } from './tutorial';

const reducedMotion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

function useTutorialClock(locale: string): number {
  const [ms, setMs] = useState(() => (reducedMotion() ? tutorialLoopLength(locale) - 1 : 0));
  useEffect(() => {
    if (reducedMotion()) return;
    const started = performance.now();
    const timer = setInterval(() => setMs(performance.now() - started), 50);
    return () => clearInterval(timer);
  }, [locale]);
  return ms;
}

export function DictationTutorial({ shortcutLine }: { shortcutLine: string }) {
  const { t, locale } = useI18n();
  const { phase, shown } = tutorialFrame(locale, useTutorialClock(locale));
  const caption = phase === 'hold' ? t('dictate.tut.act.hold', { shortcut: shortcutLine }) : t(phase === 'speak' ? 'dictate.tut.act.speak' : 'dictate.tut.act.done');
  return (
    <div className={`dct-tut ${phase}`} aria-hidden="true">
      <div className="dct-tut-window">
        <div className="dct-tut-bar">
          <span className="dct-tut-dot" />
          <span className="dct-tut-dot" />
          <span className="dct-tut-dot" />
        </div>
        <div className="dct-tut-line">
          <span className="dct-tut-text">{tutorialText(locale, shown)}</span>
          <span className="dct-tut-caret" />
          {phase === 'done' ? (
            <span className="dct-tut-landed">
              <Icon name="check" size={14} />
            </span>
          ) : null}
        </div>
      </div>
      <div className="dct-tut-controls">
        <span className={phase === 'done' ? 'dct-tut-key' : 'dct-tut-key down'}>{shortcutLine}</span>
        <span className={phase === 'speak' ? 'dct-tut-wave live' : 'dct-tut-wave'}>
          {Array.from({ length: 11 }, (_, i) => (
            <i key={i} style={{ ['--peak' as string]: `${5 + ((7 * i) % 20)}px`, animationDelay: `${0.06 * i}s` }} />
          ))}
        </span>
      </div>
      <p key={phase} className="dct-tut-caption">
        {caption}
      </p>
    </div>
  );
}
