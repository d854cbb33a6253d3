import type { TextKey } from '../shared/i18n';
import { useEffect, useState, type ReactNode } from 'react';
import { errorText, FailureNotice, invoke, isNotInBuild, useI18n } from '../shared';
import type { ScreenId } from './navigation';

// Every screen with its title and subtitle; those whose pages arrive with later work show them
// as a placeholder, with the answer of the first command they call where they reach the application.
const SCREENS: { id: ScreenId; title: TextKey; subtitle: TextKey; command?: string; always?: boolean }[] = [
  { id: 'transcribe', title: 'transcribe.title', subtitle: 'transcribe.subtitle', always: true },
  { id: 'dictate', title: 'dictate.title', subtitle: 'dictate.subtitle', command: 'dictation_shortcut_status' },
  { id: 'live', title: 'live.title', subtitle: 'live.subtitle', always: true },
  { id: 'models', title: 'models.title', subtitle: 'models.subtitle' },
  { id: 'history', title: 'history.title', subtitle: 'history.subtitle', always: true },
  { id: 'settings', title: 'settings.title', subtitle: 'settings.subtitle' },
  { id: 'hotwords', title: 'hotwords.title', subtitle: 'hotwords.subtitle' },
  { id: 'voice-id', title: 'voiceId.title', subtitle: 'settings.voiceIdDesc' },
];

type Answer = { value: string } | { failure: unknown };

// The shell's own failure texts are English: a command this build lacks says so in the
// interface language, any other failure keeps its text under Details.
function CommandAnswer({ command }: { command: string }) {
  const { t } = useI18n();
  const [answer, setAnswer] = useState<Answer | null>(null);
  useEffect(() => {
    let live = true;
    invoke(command).then(
      (value) => live && setAnswer({ value: errorText(value) }),
      (failure: unknown) => live && setAnswer({ failure }),
    );
    return () => {
      live = false;
    };
  }, [command]);
  if (answer === null) return null;
  if ('value' in answer) return <p className="screen-answer selectable-content">{answer.value}</p>;
  if (isNotInBuild(answer.failure)) return <p className="screen-answer">{t('common.notInBuild')}</p>;
  return <FailureNotice className="screen-answer" message={t('common.unexpectedError')} raw={errorText(answer.failure)} />;
}

function Placeholder({ title, subtitle, command }: { title: TextKey; subtitle: TextKey; command?: string }) {
  const { t } = useI18n();
  return (
    <section className="page">
      <h1 className="page-title">{t(title)}</h1>
      <p className="page-subtitle">{t(subtitle)}</p>
      {command ? <CommandAnswer command={command} /> : null}
    </section>
  );
}

import type { MediaGrant } from './mediaGrant';

export type { MediaGrant };

// Visited screens stay mounted and hidden, so work in one survives a look at another.

export interface ExternalFile {
  grant: MediaGrant;
  version: number;
}

interface ScreensProps {
  screen: ScreenId;
  visited: ReadonlySet<ScreenId>;
  // Screens whose pages exist, in place of their placeholder.
  pages: Partial<Record<ScreenId, ReactNode>>;
}

export function Screens({ screen, visited, pages }: ScreensProps) {
  return (
    <>
      {SCREENS.filter((s) => s.always || visited.has(s.id)).map((s) => (
        <div key={s.id} className="screen" data-screen={s.id} style={{ display: s.id === screen ? 'contents' : 'none' }}>
          {pages[s.id] ? <section className="page">{pages[s.id]}</section> : <Placeholder title={s.title} subtitle={s.subtitle} command={s.command} />}
        </div>
      ))}
    </>
  );
}
