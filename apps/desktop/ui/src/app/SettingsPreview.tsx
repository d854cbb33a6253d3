import { useState } from 'react';
import { drawsOwnFrame, LOCALES, SegmentedControl, SettingsCard, SettingsRow, useI18n, type LocaleId } from '../shared';
import type { useCloseBehavior } from './close/useCloseBehavior';
import { BundledDocViewer, type BundledDoc } from './docs/BundledDocViewer';
import { AboutCard, UpdateChannelRow } from './updates/AboutCard';
import type { Updater } from './updates/useUpdater';

// The settings rows whose back ends exist so far; the full settings page replaces this.

function LanguageRow() {
  const { t, locale, setLocale } = useI18n();
  return (
    <SettingsRow label={<label htmlFor="app-language">{t('settings.appLangLabel')}</label>}>
      <select id="app-language" value={locale} onChange={(e) => setLocale(e.target.value as LocaleId)}>
        {LOCALES.map((l) => (
          <option key={l.id} value={l.id}>
            {l.native}
          </option>
        ))}
      </select>
    </SettingsRow>
  );
}

function CloseBehaviorRow({ close }: { close: ReturnType<typeof useCloseBehavior> }) {
  const { t } = useI18n();
  return (
    <SettingsRow label={t('settings.closeBehaviorLabel')} desc={t('settings.closeBehaviorDesc')}>
      <SegmentedControl
        value={close.closeBehavior}
        options={[
          { id: 'minimize', label: t('settings.closeBehaviorMinimize') },
          { id: 'exit', label: t('settings.closeBehaviorExit') },
        ]}
        onChange={(v) => close.onCloseBehaviorChange(v === 'exit' ? 'exit' : 'minimize')}
      />
    </SettingsRow>
  );
}

const DOCS: { name: BundledDoc; title: string }[] = [
  { name: 'ACKNOWLEDGMENTS.md', title: 'advanced.acknowledgmentsLabel' },
  { name: 'THIRD-PARTY-LICENSES.md', title: 'advanced.licensesLabel' },
];

function DocumentsRow() {
  const { t } = useI18n();
  const [open, setOpen] = useState<(typeof DOCS)[number] | null>(null);
  return (
    <div className="settings-docs">
      {DOCS.map((doc) => (
        <button key={doc.name} type="button" className="btn" onClick={() => setOpen(doc)}>
          {t(doc.title)}
        </button>
      ))}
      {open ? <BundledDocViewer name={open.name} title={t(open.title)} onClose={() => setOpen(null)} /> : null}
    </div>
  );
}

export function SettingsPreview({ updater, close }: { updater: Updater; close: ReturnType<typeof useCloseBehavior> }) {
  const { t } = useI18n();
  return (
    <div className="settings-preview">
      <SettingsCard title={t('settings.cardGeneral')}>
        <LanguageRow />
        {drawsOwnFrame ? <CloseBehaviorRow close={close} /> : null}
        <UpdateChannelRow updater={updater} />
      </SettingsCard>
      <AboutCard updater={updater} />
      <DocumentsRow />
    </div>
  );
}
