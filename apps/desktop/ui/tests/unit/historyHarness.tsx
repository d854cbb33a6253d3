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

// The page over whatever shell the test installed, with no kernel running, while `screen` is shown.
export const historyPageOn = (screen: ScreenId) => (
  <HistoryInContexts kernelUrl={null} screen={screen}>
    <HistoryPage />
  </HistoryInContexts>
);
export const mountHistoryPage = () => render(historyPageOn('history'));

export interface KernelReply {
  status: number;
  body: unknown;
  etag?: string;
}
export interface KernelRequest {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: string;
}

// A kernel over the shell's HTTP facility, answered by `reply` (null: 404), beside an empty
// text history; other commands go to `more`. The page is shown with that kernel running.
export async function renderKernelHistoryPage(reply: (request: KernelRequest) => KernelReply | null | Promise<KernelReply | null>, more: Handler = () => Promise.reject('not available')) {
  const sent = new Map<number, KernelRequest>();
  const bodies = new Map<number, string>();
  let next = 10;
  const requests: KernelRequest[] = [];
  const calls = installFakeShell(async (cmd, args) => {
    if (cmd === 'plugin:http|fetch') {
      const config = args.clientConfig as { method: string; url: string; headers: [string, string][]; data: number[] | null };
      const request = {
        method: config.method,
        path: new URL(config.url).pathname,
        headers: Object.fromEntries(config.headers.map(([k, v]) => [k.toLowerCase(), v])),
        body: config.data ? new TextDecoder().decode(new Uint8Array(config.data)) : '',
      };
      requests.push(request);
      sent.set(next, request);
      return next++;
    }
    if (cmd === 'plugin:http|fetch_send') {
      const rid = args.rid as number;
      const answer = (await reply(sent.get(rid)!)) ?? { status: 404, body: { error: { message: 'not found' } } };
      bodies.set(rid, JSON.stringify(answer.body));
      const headers: [string, string][] = [['content-type', 'application/json'], ...(answer.etag ? [['etag', answer.etag] as [string, string]] : [])];
      return { status: answer.status, statusText: '', url: 'http://127.0.0.1:9/', headers, rid };
    }
    if (cmd === 'plugin:http|fetch_read_body') {
      const channel = Number(String(args.streamChannel).split(':')[1]);
      const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
      window.__vestralChannel!(channel, { bytes: b64([...new TextEncoder().encode(bodies.get(args.rid as number) ?? ''), 0]) });
      window.__vestralChannel!(channel, { bytes: b64([1]) });
      return null;
    }
    if (cmd === 'plugin:http|fetch_cancel' || cmd === 'plugin:http|fetch_cancel_body') return null;
    if (cmd === 'system_text_history_list') return { entries: [], total: 0 };
    return more(cmd, args);
  });
  const view = render(
    <HistoryInContexts kernelUrl="http://127.0.0.1:9">
      <HistoryPage />
    </HistoryInContexts>,
  );
  for (let i = 0; i < 4; i += 1) await act(settle);
  return { calls, requests, container: view.container };
}
