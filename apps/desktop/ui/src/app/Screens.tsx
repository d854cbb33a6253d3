import { useEffect, useState } from 'react';
import { errorText, invoke, LOCALES, useI18n, type LocaleId } from '../shared';
import { BundledDocViewer, type BundledDoc } from './docs/BundledDocViewer';
import type { ScreenId } from './navigation';

// Screens whose pages arrive with later work: their title and subtitle, and for the two that
// already reach the application, the answer of the first command they call.
const SCREENS: { id: ScreenId; title: string; subtitle: string; command?: string; always?: boolean }[] = [
  { id: 'transcribe', title: 'transcribe.title', subtitle: 'transcribe.subtitle', always: true },
  { id: 'dictate', title: 'dictate.title', subtitle: 'dictate.subtitle', command: 'dictation_shortcut_status' },
  { id: 'live', title: 'live.title', subtitle: 'live.subtitle', command: 'microphone_list_devices', always: true },
  { id: 'models', title: 'models.title', subtitle: 'models.subtitle' },
  { id: 'history', title: 'history.title', subtitle: 'history.subtitle', always: true },
  { id: 'settings', title: 'settings.title', subtitle: 'settings.subtitle' },
  { id: 'hotwords', title: 'hotwords.title', subtitle: 'hotwords.subtitle' },
];

function CommandAnswer({ command }: { command: string }) {
  const [answer, setAnswer] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    invoke(command).then(
      (value) => live && setAnswer(errorText(value)),
      (error: unknown) => live && setAnswer(errorText(error)),
    );
    return () => {
      live = false;
    };
  }, [command]);
  return answer === null ? null : <p className="screen-answer selectable-content">{answer}</p>;
}

// The settings screen's first row: the interface language.
function LanguageRow() {
  const { t, locale, setLocale } = useI18n();
  return (
    <label className="screen-answer">
      {t('settings.appLangLabel')}{' '}
      <select value={locale} onChange={(e) => setLocale(e.target.value as LocaleId)}>
        {LOCALES.map((l) => (
          <option key={l.id} value={l.id}>
            {l.native}
          </option>
        ))}
      </select>
    </label>
  );
}

const DOCS: { name: BundledDoc; title: string }[] = [
  { name: 'ACKNOWLEDGMENTS.md', title: 'advanced.acknowledgmentsLabel' },
  { name: 'THIRD-PARTY-LICENSES.md', title: 'advanced.licensesLabel' },
];

// The shipped documents, each opened in its viewer.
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

function Placeholder({ title, subtitle, command }: { title: string; subtitle: string; command?: string }) {
  const { t } = useI18n();
  return (
    <section className="page">
      <h1 className="page-title">{t(title)}</h1>
      <p className="page-subtitle">{t(subtitle)}</p>
      {command ? <CommandAnswer command={command} /> : null}
    </section>
  );
}

// Visited screens stay mounted and hidden, so work in one survives a look at another.
export interface MediaGrant {
  id: string;
  path: string;
  displayName: string;
  sizeBytes: number;
}

export interface ExternalFile {
  grant: MediaGrant;
  version: number;
}

export function Screens({ screen, visited, externalFile }: { screen: ScreenId; visited: ReadonlySet<ScreenId>; externalFile: ExternalFile | null }) {
  return (
    <>
      {SCREENS.filter((s) => s.always || visited.has(s.id)).map((s) => (
        <div key={s.id} className="screen" data-screen={s.id} style={{ display: s.id === screen ? 'contents' : 'none' }}>
          <Placeholder title={s.title} subtitle={s.subtitle} command={s.command} />
          {s.id === 'settings' ? (
            <>
              <LanguageRow />
              <DocumentsRow />
            </>
          ) : null}
          {s.id === 'transcribe' && externalFile ? (
            <p className="external-file" data-version={externalFile.version}>
              {externalFile.grant.displayName}
            </p>
          ) : null}
        </div>
      ))}
    </>
  );
}
