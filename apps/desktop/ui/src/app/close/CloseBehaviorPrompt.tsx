import { useId } from 'react';
import { useI18n, useModalFocusTrap } from '../../shared';
import type { CloseBehavior } from './useCloseBehavior';

const OPTIONS: { value: CloseBehavior; title: string; desc: string }[] = [
  { value: 'minimize', title: 'closeBehavior.minimizeTitle', desc: 'closeBehavior.minimizeDesc' },
  { value: 'exit', title: 'closeBehavior.exitTitle', desc: 'closeBehavior.exitDesc' },
];

export function CloseBehaviorPrompt({ onChoose, onDismiss }: { onChoose: (value: CloseBehavior) => void; onDismiss: () => void }) {
  const { t } = useI18n();
  const ref = useModalFocusTrap<HTMLDivElement>(onDismiss);
  const titleId = useId();
  return (
    <div className="variant-scrim" onMouseDown={(e) => e.target === e.currentTarget && onDismiss()}>
      <div ref={ref} className="variant-modal close-behavior-modal" role="dialog" aria-modal="true" aria-labelledby={titleId} tabIndex={-1}>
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
      </div>
    </div>
  );
}
