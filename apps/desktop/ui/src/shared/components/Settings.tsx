import { Children, cloneElement, isValidElement, useId, type ReactElement, type ReactNode } from 'react';
import { useI18n } from '../i18n';
import { Icon } from './Icon';
import { RawDetails } from './FailureNotice';
import { SegmentedControl } from './SegmentedControl';
import { Toggle } from './Toggle';

export function SettingsCard({ title, children }: { title: ReactNode; children: ReactNode }) {
  const headId = useId();
  return (
    <section className="settings-card" aria-labelledby={headId}>
      <h2 id={headId} className="settings-card-head">
        {title}
      </h2>
      {children}
    </section>
  );
}

type Labelled = { 'aria-label'?: string; 'aria-labelledby'?: string };

// A switch or segmented control without a name of its own takes the row's label.
function labelControl(child: ReactNode, labelId: string): ReactNode {
  if (!isValidElement<Labelled>(child) || (child.type !== Toggle && child.type !== SegmentedControl)) return child;
  if (child.props['aria-label'] || child.props['aria-labelledby']) return child;
  return cloneElement(child as ReactElement<Labelled>, { 'aria-labelledby': labelId });
}

export function SettingsRow({ label, desc, children, disabled }: { label: ReactNode; desc?: ReactNode; children?: ReactNode; disabled?: boolean }) {
  const labelId = useId();
  return (
    <div className={disabled ? 'settings-row disabled' : 'settings-row'}>
      <div className="sr-info">
        <div id={labelId} className="sr-label">
          {label}
        </div>
        {desc ? <div className="sr-desc">{desc}</div> : null}
      </div>
      <div className="sr-control">{Children.map(children, (c) => labelControl(c, labelId))}</div>
    </div>
  );
}

interface SaveStatusProps {
  visible: boolean;
  message?: ReactNode;
  error?: ReactNode;
  // The raw text behind the error (often the shell's English), one click away.
  raw?: string | null;
  onRetry?: () => void;
  retryLabel?: string;
}

export function SaveStatus({ visible, message, error, raw, onRetry, retryLabel }: SaveStatusProps) {
  const { t } = useI18n();
  return (
    <div className={error ? 'settings-save-status is-error' : 'settings-save-status'} role="status" aria-live="polite">
      {!visible ? null : error ? (
        <>
          <Icon name="close" size={14} />
          <span>{error}</span>
          {raw ? <RawDetails raw={raw} /> : null}
          {onRetry ? (
            <button type="button" className="settings-save-status-retry" onClick={onRetry}>
              {retryLabel ?? t('advanced.update.retry')}
            </button>
          ) : null}
        </>
      ) : (
        <>
          <Icon name="history" size={14} />
          <span>{message}</span>
        </>
      )}
    </div>
  );
}
