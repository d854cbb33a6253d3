import type { ReactNode } from 'react';
import { useI18n } from '../i18n';

// A failure in the interface language; the raw text it came from (often the kernel's English)
// stays one click away instead of being shown as the message.
interface FailureNoticeProps {
  message: string;
  raw?: string | null;
  className?: string;
  // A reason that is not a failure of the user's action is announced politely.
  role?: 'alert' | 'status';
  children?: ReactNode;
}

export function FailureNotice({ message, raw, className, role = 'alert', children }: FailureNoticeProps) {
  const { t } = useI18n();
  return (
    <div className={className ? `failure-notice ${className}` : 'failure-notice'} role={role}>
      <p>{message}</p>
      {raw && raw !== message ? (
        <details className="failure-notice-details">
          <summary>{t('common.details')}</summary>
          <pre>{raw}</pre>
        </details>
      ) : null}
      {children}
    </div>
  );
}
