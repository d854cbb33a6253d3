import { act, fireEvent, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { settle, type Call } from './fakeShell';
import { renderHistoryPage } from './historyHarness';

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
