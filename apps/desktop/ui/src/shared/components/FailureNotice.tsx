import type { ReactNode } from 'react';
import { useI18n } from '../i18n';

// The raw text a failure came from (often the kernel's or the shell's English), behind Details.
export function RawDetails({ raw }: { raw: string }) {
  const { t } = useI18n();
  return (
    <details className="failure-notice-details">
      <summary>{t('common.details')}</summary>
      <pre>{raw}</pre>
    </details>
  );
}

// A failure in the interface language; the raw text it came from stays one click away instead
// of being shown as the message.
interface FailureNoticeProps {
  message: string;
  raw?: string | null;
  className?: string;
  // A reason that is not a failure of the user's action is announced politely.
  role?: 'alert' | 'status';
  children?: ReactNode;
}

export function FailureNotice({ message, raw, className, role = 'alert', children }: FailureNoticeProps) {
  return (
    <div className={className ? `failure-notice ${className}` : 'failure-notice'} role={role}>
      <p>{message}</p>
      {raw && raw !== message ? <RawDetails raw={raw} /> : null}
      {children}
    </div>
  );
}
