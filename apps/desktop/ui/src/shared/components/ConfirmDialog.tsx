import { useId, type ReactNode } from 'react';
import { useI18n } from '../i18n';
import { useModalFocusTrap } from './useModalFocusTrap';

interface ConfirmDialogProps {
  title: ReactNode;
  body?: ReactNode;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function ConfirmDialog({ title, body, confirmLabel, cancelLabel, danger = true, onConfirm, onCancel }: ConfirmDialogProps) {
  const { t } = useI18n();
  const ref = useModalFocusTrap<HTMLDivElement>(onCancel);
  const titleId = useId();
  const bodyId = useId();
  return (
    <div className="adv-scrim" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <div
        ref={ref}
        className="adv-modal"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={body ? bodyId : undefined}
        tabIndex={-1}
      >
        <h2 id={titleId} className="adv-title">
          {title}
        </h2>
        {body ? (
          <div id={bodyId} className="adv-sub">
            {body}
          </div>
        ) : null}
        <div className="adv-foot">
          <button type="button" className="btn" onClick={onCancel}>
            {cancelLabel ?? t('common.cancel')}
          </button>
          <button type="button" className={danger ? 'btn danger' : 'btn primary'} onClick={onConfirm} data-autofocus>
            {confirmLabel ?? t('common.delete')}
          </button>
        </div>
      </div>
    </div>
  );
}
