// The History page alone over a scripted shell whose text history lists `entries` page by page,
// each with the full text `text`; other commands go to `more`, else fail as not available.
import { act, render } from '@testing-library/react';
import { HistoryPage } from '../../src/app/history/HistoryPage';
import type { SystemTextRecord } from '../../src/app/history/systemHistory';
import type { ReactNode } from 'react';
import type { ScreenId } from '../../src/app/navigation';
import { installFakeShell, settle, type Handler } from './fakeShell';
import { FeatureContexts } from './featureContexts';

// The History page's contexts: shown (unless `screen` names another), with the kernel at
// `kernelUrl` or none running.
export function HistoryInContexts({ kernelUrl, screen = 'history', children }: { kernelUrl: string | null; screen?: ScreenId; children: ReactNode }) {
  const daemonEndpoint = kernelUrl === null ? null : { url: kernelUrl, token: 't', pid: 1 };
  return <FeatureContexts features={{ daemon: { daemonEndpoint }, navigation: { screen } }}>{children}</FeatureContexts>;
}

export async function renderHistoryPage(entries: SystemTextRecord[], text: string, more: Handler = () => Promise.reject('not available')) {
  const calls = installFakeShell((cmd, args) => {
    if (cmd === 'system_text_history_list') {
      const { offset, limit } = (args as { request: { offset: number; limit: number } }).request;
      return { entries: entries.slice(offset, offset + limit), total: entries.length };
    }
    if (cmd === 'system_text_history_get') return { ...entries.find((e) => e.id === args.id), text };
    return more(cmd, args);
  });
  const { container } = mountHistoryPage();
  await act(settle);
  await act(settle);
  return { calls, container };
}

// The page over whatever shell the test installed, with no kernel running.
export const mountHistoryPage = () =>
  render(
    <HistoryInContexts kernelUrl={null}>
      <HistoryPage />
    </HistoryInContexts>,
  );
