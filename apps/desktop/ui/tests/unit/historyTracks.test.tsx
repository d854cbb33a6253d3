import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ExportMenu } from '../../src/app/transcript';
import { HistoryPage } from '../../src/app/history/HistoryPage';
import { LocaleProvider, useI18n } from '../../src/shared';
import { installFakeShell, settle, type Call, type Handler } from './fakeShell';
import { HistoryInContexts, renderHistoryPage, renderKernelHistoryPage } from './historyHarness';
import { detailTranscript } from '../../src/app/history/HistoryDetailView';
import { readHistoryDetail } from '../../src/app/history/entries';
import { fitName } from '../../src/app/textTransform/timedCues';
import { kernelEntry, kernelRows, LONG_NAME, OTHER_NAME, storedTranslation } from './longSpeakerNames';

const ENTRY = { id: 's1', revision: 4, model: 'm', createdAtMs: Date.now() - 60_000, sourceName: 'talk.txt', language: 'en', preview: 'Hello there.' };
const version = (id: string, n: number, operation: string, provider: string) => ({
  id, scopeId: 'history:s1', trackId: `profile-${id}`, version: n, sourceRevision: 4, operation, provider, profileId: `profile-${id}`, createdAtMs: 1_700_000_000_000 + n,
});
const TRANSLATION = version('t', 2, 'translate', 'google_free');
const POLISHED = version('p', 1, 'polish', 'openai_compatible');
const GRANT = `content-grant-v1-${'b'.repeat(64)}`;

async function renderPage(failGrantOf: string | null = null): Promise<Call[]> {
  const { calls } = await renderHistoryPage([ENTRY], '# Hello there.', (cmd, args) => {
    if (cmd === 'derived_text_history_metadata') return [POLISHED, TRANSLATION];
    if (cmd === 'derived_text_history_grant') {
      const { trackId } = args.request as { trackId: string };
      const shown = [TRANSLATION, POLISHED].find((v) => v.trackId === trackId)!;
      if (shown.id === failGrantOf) throw 'Derived text grants are unavailable.';
      return { ...shown, grant: GRANT };
    }
    if (cmd === 'derived_text_get') return { ...TRANSLATION, sourceId: 'history:s1', text: '# Bonjour.' };
    throw 'not available';
  });
  return calls;
}

async function chooseTrack(name: string) {
  fireEvent.click(screen.getByRole('button', { name: 'Text' }));
  fireEvent.click(screen.getByRole('menuitemradio', { name }));
  await act(settle);
  await act(settle);
}

describe('the text tracks of a History entry', () => {
  it('lists the versions newest first and shows the chosen one as Text, with its track in the details', async () => {
    const calls = await renderPage();
    expect(calls.find((c) => c.cmd === 'derived_text_history_metadata')!.args).toEqual({
      selection: { historyId: 's1', sourceId: 'history:s1', storage: 'desktop', historyRevision: 4, sourceRevision: 4, offset: 0, limit: 128 },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Text' }));
    expect(screen.getAllByRole('menuitemradio').map((i) => i.textContent)).toEqual(['Original', 'Translation · v2 · Google Free', 'Polished · v1 · OpenAI-compatible']);
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'Translation · v2 · Google Free' }));
    await act(settle);
    await act(settle);
    expect(calls.find((c) => c.cmd === 'derived_text_history_grant')!.args).toMatchObject({ request: { trackId: 'profile-t', version: 2 } });
    expect(calls.find((c) => c.cmd === 'derived_text_get')!.args).toEqual({ request: { grant: GRANT } });
    expect(document.querySelector('.history-text')!.textContent).toBe('# Bonjour.');
    const details = document.querySelector('.history-details dl')!.textContent!;
    expect(details).toContain('Translation');
    expect(details).toContain('Google Free');
    // Back on the original, the entry's own text and format return.
    await chooseTrack('Original');
    expect(document.querySelector('.history-text')!.textContent).toBe('# Hello there.');
  });

  it('renders a Markdown version through the sanitised view when Markdown is chosen', async () => {
    await renderPage();
    await chooseTrack('Translation · v2 · Google Free');
    fireEvent.click(screen.getByRole('button', { name: 'Format' }));
    expect(screen.getAllByRole('menuitemradio').map((i) => i.textContent)).toEqual(['Text', 'Markdown']);
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'Markdown' }));
    expect(document.querySelector('.history-markdown h1')!.textContent).toBe('Bonjour.');
  });

  it('says the versions could not be loaded when a grant is refused, and shows the original again', async () => {
    await renderPage('t');
    await chooseTrack('Translation · v2 · Google Free');
    expect(screen.getByText('Translations and polished versions could not be loaded.')).toBeTruthy();
    expect(document.querySelector('.history-text')!.textContent).toBe('# Hello there.');
    expect(screen.getByRole('button', { name: 'Text' }).textContent).toBe('Original');
  });
});

describe('a timed translation of a speaker named past what a cue carries', () => {
  // Translated at revision 3, so its cues carry the name cut.
  const meta = { ...TRANSLATION, scopeId: 'history:h-long', sourceRevision: 3 };
  const stored = storedTranslation(detailTranscript(readHistoryDetail(kernelEntry('h-long', 3)))!, { ...meta, sourceId: 'history:h-long' });

  async function showTranslation(entry: ReturnType<typeof kernelEntry>) {
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text: string) => void copied.push(text) } });
    const { calls } = await renderKernelHistoryPage(
      (request) => (request.path === '/v1/history' ? { status: 200, body: { data: [entry], total: 1 } } : request.path === '/v1/history/h-long' ? { status: 200, body: entry } : null),
      (cmd) => {
        if (cmd === 'derived_text_history_metadata') return [meta];
        if (cmd === 'derived_text_history_grant') return { ...meta, grant: GRANT };
        if (cmd === 'derived_text_get') return stored;
        if (cmd === 'plugin:dialog|save') return '/exports/h-long.json';
        if (cmd === 'plugin:fs|stat') return Promise.reject('No such file or directory (os error 2)');
        if (cmd === 'plugin:fs|write_text_file' || cmd === 'log_ui_error') return null;
        return Promise.reject('not available');
      },
    );
    await chooseTrack('Translation · v2 · Google Free');
    fireEvent.click(screen.getByRole('button', { name: 'Format' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'Markdown' }));
    const shown = Array.from(document.querySelectorAll('.history-markdown strong')).map((b) => b.textContent);
    const bar = within(document.querySelector<HTMLElement>('.history-detail-bar')!);
    fireEvent.click(bar.getByRole('button', { name: 'Copy' }));
    fireEvent.click(bar.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'JSON' }));
    for (let i = 0; i < 3; i += 1) await act(settle);
    const written = calls.filter((c) => c.cmd === 'plugin:fs|write_text_file').map((c) => JSON.parse((c.args as { data: string }).data) as { segments: { snapshotLabel?: string; speakerLabel: string }[] });
    return { shown, copied, exported: written.map((json) => json.segments.map((s) => s.snapshotLabel ?? s.speakerLabel)) };
  }

  it.each([
    ['in full while the entry is as it was translated', kernelEntry('h-long', 3), LONG_NAME],
    ['as stored once the entry renamed the speaker since', kernelEntry('h-long', 4, kernelRows(OTHER_NAME)), fitName(LONG_NAME)],
  ])('names the speaker %s, shown, copied and exported', async (_name, entry, name) => {
    const { shown, copied, exported } = await showTranslation(entry);
    expect(shown).toEqual([name, name, 'SPEAKER_1']);
    expect(copied).toHaveLength(1);
    expect(copied[0]!.split('\n\n').map((line) => line.match(/\*\*(.+)\*\*/)?.[1])).toEqual([name, name, 'SPEAKER_1']);
    expect(exported).toEqual([[name, name, 'SPEAKER_1']]);
  });
});

describe('History sources', () => {
  beforeEach(() => localStorage.setItem('vestral-locale', 'en'));

  function LocaleSwitch() {
    const { setLocale } = useI18n();
    return (
      <button type="button" onClick={() => setLocale('zh-CN')}>
        switch
      </button>
    );
  }

  async function show(answer: Handler, kernelUrl: string | null = null) {
    const calls = installFakeShell(answer);
    render(
      <HistoryInContexts kernelUrl={kernelUrl}>
        <LocaleSwitch />
        <HistoryPage />
      </HistoryInContexts>,
    );
    await act(settle);
    await act(settle);
    await act(settle);
    return calls;
  }
  const notBuilt = (cmd: string) => Promise.reject(`${cmd} is not available in this build yet.`);
  const listing = { entries: [ENTRY], total: 1 };

  it('a source this build does not have is empty: no failure line and nothing logged', async () => {
    const calls = await show((cmd) => (cmd === 'log_ui_error' ? null : notBuilt(cmd)));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
    expect(calls.filter((c) => c.cmd === 'log_ui_error')).toEqual([]);
  });

  it('a real failure of the versions reads in the language shown now', async () => {
    await show((cmd) => {
      if (cmd === 'system_text_history_list') return listing;
      if (cmd === 'system_text_history_get') return { ...ENTRY, text: 'Hello there.' };
      if (cmd === 'derived_text_history_metadata') return Promise.reject('store locked');
      return null;
    });
    expect((await screen.findByRole('status')).textContent).toBe('Translations and polished versions could not be loaded.');
    fireEvent.click(screen.getByRole('button', { name: 'switch' }));
    expect(screen.getByRole('status').textContent).toBe('无法加载译文和润色版本。');
  });

  it('one failure line at a time: the list failure, not also the versions line', async () => {
    const calls = await show((cmd) => {
      if (cmd === 'system_text_history_list') return listing;
      if (cmd === 'system_text_history_get') return { ...ENTRY, text: 'Hello there.' };
      if (cmd === 'derived_text_history_metadata') return Promise.reject('store locked');
      if (cmd === 'plugin:http|fetch') return Promise.reject('connection refused');
      return null;
    }, 'http://127.0.0.1:9');
    // The versions' failure has landed once it is logged.
    await waitFor(() => expect(calls.some((c) => c.cmd === 'log_ui_error' && JSON.stringify(c.args).includes('history.derived_text_list'))).toBe(true));
    await act(settle);
    expect(screen.getAllByRole('alert')).toHaveLength(1);
    expect(screen.queryByText('Translations and polished versions could not be loaded.')).toBeNull();
  });
});

describe('format menus in Chinese', () => {
  afterEach(() => localStorage.setItem('vestral-locale', 'en'));

  it('the Export menu and the History format menu name their formats in the interface language', async () => {
    localStorage.setItem('vestral-locale', 'zh-CN');
    render(
      <LocaleProvider>
        <ExportMenu current="Text" onChoose={() => undefined} />
      </LocaleProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: '导出' }));
    expect(screen.getAllByRole('menuitemradio').map((i) => i.textContent)).toEqual(['纯文本', 'SRT 字幕', 'VTT 字幕', 'Markdown 文档', 'JSON 格式']);
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });

    await renderHistoryPage([ENTRY], 'Hello there.');
    expect(screen.getByRole('button', { name: '格式' }).textContent).toBe('纯文本');
  });

  it.each([
    ['zh-CN', '英语'],
    ['en', 'English'],
  ])('in %s the details name the language the run detected: %s', async (locale, name) => {
    localStorage.setItem('vestral-locale', locale);
    await renderHistoryPage([ENTRY], 'Hello there.');
    const term = screen.getByText(locale === 'en' ? 'Language' : '语言');
    expect(term.nextElementSibling?.textContent).toBe(name);
  });
});
