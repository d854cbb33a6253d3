import type { TextKey } from '../../shared/i18n';
import * as m from 'motion/react-m';
import { useId } from 'react';
import { useI18n, useModalFocusTrap } from '../../shared';
import type { CloseBehavior } from './useCloseBehavior';

const OPTIONS: { value: CloseBehavior; title: TextKey; desc: TextKey }[] = [
  { value: 'minimize', title: 'closeBehavior.minimizeTitle', desc: 'closeBehavior.minimizeDesc' },
  { value: 'exit', title: 'closeBehavior.exitTitle', desc: 'closeBehavior.exitDesc' },
];

export function CloseBehaviorPrompt({ onChoose, onDismiss }: { onChoose: (value: CloseBehavior) => void; onDismiss: () => void }) {
  const { t } = useI18n();
  const ref = useModalFocusTrap<HTMLDivElement>(onDismiss);
  const titleId = useId();
  return (
    <m.div
      className="variant-scrim"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1, transition: { duration: 0.16 } }}
      exit={{ opacity: 0, transition: { duration: 0.14 } }}
      onMouseDown={(e) => e.target === e.currentTarget && onDismiss()}
    >
      <m.div
        ref={ref}
        className="variant-modal close-behavior-modal"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        initial={{ opacity: 0, y: 14, scale: 0.98 }}
        animate={{ opacity: 1, y: 0, scale: 1, transition: { type: 'spring', stiffness: 380, damping: 34 } }}
        exit={{ opacity: 0, y: 8, transition: { duration: 0.15 } }}
      >
        <h2 id={titleId} className="variant-title">
          {t('closeBehavior.title')}
        </h2>
        <p className="variant-sub">{t('closeBehavior.subtitle')}</p>
        {OPTIONS.map((o) => (
          <button key={o.value} type="button" className="close-behavior-option" onClick={() => onChoose(o.value)}>
            <span className="cbo-title">{t(o.title)}</span>
            <span className="cbo-desc">{t(o.desc)}</span>
          </button>
        ))}
        <p className="variant-hint">{t('closeBehavior.hint')}</p>
      </m.div>
    </m.div>
  );
}
