import { useEffect, useState, type ReactNode } from 'react';
import { errorText, invoke, useI18n } from '../shared';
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
