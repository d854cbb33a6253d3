import type { ReactNode } from 'react';
import { SettingsRow, useI18n } from '../../shared';

// A row of the experimental features: its label with the Beta tag, and why it is off when it is.
export function ExperimentalRow({ label, desc, disabledReason = null, children }: { label: string; desc: string; disabledReason?: string | null; children: ReactNode }) {
  const { t } = useI18n();
  return (
    <SettingsRow
      label={
        <>
          {label} <span className="beta-tag">{t('common.beta')}</span>
        </>
      }
      desc={disabledReason ? `${desc} · ${disabledReason}` : desc}
      disabled={disabledReason !== null}
    >
      {children}
    </SettingsRow>
  );
}
