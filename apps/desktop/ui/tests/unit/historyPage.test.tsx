import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { menuPosition } from '../../src/app/history/RowMenu';
import { HistoryPage } from '../../src/app/history/HistoryPage';
import { PENDING_DELETIONS_KEY } from '../../src/app/history/pendingDeletions';
import { installFakeShell, settle } from './fakeShell';
import { HistoryInContexts, historyPageOn, mountHistoryPage, renderHistoryPage } from './historyHarness';

const record = (i: number) => ({
  id: `s${i}`, revision: 1, model: 'm', createdAtMs: Date.now() - i * 60_000, sourceName: `note ${i}.txt`, language: 'en', preview: `preview ${i}`,
});

// Fake timers left on by a test would stall whatever runs after it.
afterEach(() => vi.useRealTimers());

describe('the History list', () => {
  it('keeps only the rows near the view in the document', async () => {
    const { container } = await renderHistoryPage(Array.from({ length: 300 }, (_, i) => record(i)), 'full text');
    expect(container.querySelector('.history-scroll')).not.toBeNull();
    const rows = container.querySelectorAll('.history-row').length;
    expect(rows).toBeGreaterThan(0);
    // Fifty entries are listed; about 800 px of rows beyond the view are kept.
    expect(rows).toBeLessThan(20);
    expect(container.textContent).toContain('Load more');
  });

  it('searches 250 ms after the typing pauses, once, with the last text', async () => {
    const { calls } = await renderHistoryPage([record(0)], 'full text');
    const searches = () => calls.filter((c) => c.cmd === 'system_text_history_list').map((c) => (c.args.request as { search: string }).search);
    const before = searches().length;
    vi.useFakeTimers();
    const box = screen.getByRole('searchbox');
    fireEvent.change(box, { target: { value: 'no' } });
    await act(() => vi.advanceTimersByTimeAsync(200));
    fireEvent.change(box, { target: { value: 'note' } });
    await act(() => vi.advanceTimersByTimeAsync(249));
    expect(searches()).toHaveLength(before);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(searches().slice(before)).toEqual(['note']);
  });
});

describe('the History detail', () => {
  it('copies the shown entry with Ctrl+C unless text is selected or the focus is in a field', async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text: string) => void written.push(text) } });
    await renderHistoryPage([record(0)], 'the whole note');
    fireEvent.keyDown(document, { key: 'c', ctrlKey: true });
    await act(settle);
    expect(written).toEqual(['the whole note']);
    (screen.getByRole('searchbox') as HTMLInputElement).focus();
    fireEvent.keyDown(document, { key: 'c', ctrlKey: true });
    await act(settle);
    expect(written).toHaveLength(1);
  });

  it('copies with Ctrl+C under a Russian layout, where the key gives "с"', async () => {
    const written: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text: string) => void written.push(text) } });
    await renderHistoryPage([record(0)], 'the whole note');
    fireEvent.keyDown(document, { key: 'с', code: 'KeyC', ctrlKey: true });
    await act(settle);
    expect(written).toEqual(['the whole note']);
  });
});

describe('the row menu', () => {
  it.each([
    [10, 20, { left: 10, top: 20 }],
    [990, 20, { left: 800, top: 20 }],
    [10, 790, { left: 10, top: 640 }],
    [-5, -5, { left: 0, top: 0 }],
  ])('at %i,%i in a 1000×800 window sits at %o', (x, y, place) => {
    expect(menuPosition(x, y, 1000, 800)).toEqual(place);
  });

  it('opens at the pointer with Copy, Export and Delete, and Escape closes it', async () => {
    const { container } = await renderHistoryPage([record(0)], 'x');
    fireEvent.contextMenu(container.querySelector('.history-row')!, { clientX: 30, clientY: 40 });
    const menu = screen.getByRole('menu');
    expect(Array.from(menu.querySelectorAll('[role="menuitem"]')).map((b) => b.textContent)).toEqual(['Copy', 'Export', 'Delete']);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

describe('deletions stored by an earlier session', () => {
  it('are sent once the kernel answers, not before', async () => {
    localStorage.setItem(PENDING_DELETIONS_KEY, JSON.stringify([{ id: 'h1', storage: 'daemon', revision: 2 }]));
    const calls = installFakeShell((cmd) => (cmd === 'history_delete_orchestrated' ? { sourceDeleted: true, derivedDeleted: 0, retryPending: false } : null));
    const page = (kernelUrl: string | null) => (
      <HistoryInContexts kernelUrl={kernelUrl}>
        <HistoryPage />
      </HistoryInContexts>
    );
    const { rerender } = render(page(null));
    await act(settle);
    const deletions = () => calls.filter((c) => c.cmd === 'history_delete_orchestrated');
    expect(deletions()).toEqual([]);
    rerender(page('http://127.0.0.1:9'));
    await act(settle);
    await act(settle);
    expect(deletions().map((c) => c.args.request)).toEqual([{ id: 'h1', storage: 'daemon', revision: 2 }]);
    expect(localStorage.getItem(PENDING_DELETIONS_KEY)).toBeNull();
  });
});

describe('a stored deletion over an entry changed since', () => {
  it('shows the failure at one start and is neither sent nor shown at the next', async () => {
    const deleteFailed = 'Some history data could not be deleted and remains stored. Reconnect if needed, then try again.';
    localStorage.setItem(PENDING_DELETIONS_KEY, JSON.stringify([{ id: 'h1', storage: 'daemon', revision: 2 }]));
    const start = async () => {
      const calls = installFakeShell((cmd) =>
        cmd === 'history_delete_orchestrated'
          ? Promise.reject('The daemon history source revision changed; retry deletion with the current source revision.')
          : null,
      );
      const view = render(
        <HistoryInContexts kernelUrl="http://127.0.0.1:9">
          <HistoryPage />
        </HistoryInContexts>,
      );
      await act(settle);
      await act(settle);
      const shown = screen.queryByText(deleteFailed) !== null;
      view.unmount();
      return { sent: calls.filter((c) => c.cmd === 'history_delete_orchestrated').length, shown };
    };
    expect(await start()).toEqual({ sent: 1, shown: true });
    expect(await start()).toEqual({ sent: 0, shown: false });
  });
});

describe('the History page with a search', () => {
  it('a search without a match says so beside the history, not that there is none, and clears back to it', async () => {
    const records = [record(0), record(1), record(2)];
    installFakeShell((cmd, args) => {
      if (cmd !== 'system_text_history_list') return Promise.reject('not available');
      const search = (args as { request: { search?: string } }).request.search ?? '';
      const shown = records.filter((r) => r.sourceName.includes(search));
      return { entries: shown, total: shown.length };
    });
    vi.useFakeTimers();
    mountHistoryPage();
    await act(() => vi.advanceTimersByTimeAsync(10));
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'zebra' } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(screen.getByText('Nothing matches “zebra”')).toBeTruthy();
    expect(screen.getByText('No entries match your search.')).toBeTruthy();
    expect(screen.queryByText('Nothing to show yet')).toBeNull();
    expect(screen.queryByText('No history yet')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(document.querySelectorAll('.history-row')).toHaveLength(3);
  });
});

describe('deleting the shown entry after the list was read again', () => {
  it('sends the revision the list now holds, not the one it had when the entry was chosen', async () => {
    const records = [{ ...record(0), revision: 1 }];
    const calls = installFakeShell((cmd, args) => {
      if (cmd === 'system_text_history_list') return { entries: records, total: records.length };
      if (cmd === 'system_text_history_get') return { ...records.find((r) => r.id === args.id), text: 'body' };
      if (cmd === 'history_delete_orchestrated') return { sourceDeleted: true, derivedDeleted: 0, retryPending: false };
      return Promise.reject('not available');
    });
    const { container, rerender } = render(historyPageOn('history'));
    await act(settle);
    await act(settle);
    // The entry changed elsewhere while the page was hidden; showing it again reads the list.
    rerender(historyPageOn('live'));
    records[0] = { ...records[0]!, revision: 2 };
    rerender(historyPageOn('history'));
    await act(settle);
    vi.useFakeTimers();
    fireEvent.click(container.querySelector('.history-detail button.danger')!);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(calls.filter((c) => c.cmd === 'history_delete_orchestrated').map((c) => c.args.request)).toEqual([{ id: 's0', storage: 'desktop', revision: 2 }]);
  });
});

describe('a deletion undone while the next page loads', () => {
  it('keeps the entry that came back when the page arrives', async () => {
    const records = Array.from({ length: 60 }, (_, i) => record(i));
    let release = () => undefined as void;
    installFakeShell((cmd, args) => {
      if (cmd !== 'system_text_history_list') return Promise.reject('not available');
      const { offset, limit } = (args as { request: { offset: number; limit: number } }).request;
      const page = { entries: records.slice(offset, offset + limit), total: records.length };
      return offset === 0 ? page : new Promise((resolve) => (release = () => resolve(page)));
    });
    const { container } = mountHistoryPage();
    await act(settle);
    await act(settle);
    const row = () => container.querySelector('[data-entry="s0"]');
    fireEvent.click(row()!.querySelector('button[aria-label="Delete"]')!);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    fireEvent.click(screen.getByRole('button', { name: 'Load more' }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await act(async () => release());
    await act(settle);
    expect(row()).not.toBeNull();
    // The page was added: all sixty are listed.
    expect(screen.queryByRole('button', { name: 'Load more' })).toBeNull();
  });
});

describe("a row's Copy", () => {
  it.each([
    ['a clipboard that takes the text', 'Copied', { writeText: async () => undefined }],
    ['a clipboard that refuses it', 'Copy', { writeText: () => Promise.reject(new Error('denied')) }],
    ['no clipboard at all', 'Copy', undefined],
  ])('with %s reads %s', async (_name, label, clipboard) => {
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: clipboard });
    const { container } = await renderHistoryPage([record(0)], 'the whole note');
    const row = container.querySelector('[data-entry="s0"]')!;
    await act(async () => fireEvent.click(row.querySelector('button[aria-label="Copy"]')!));
    await act(settle);
    expect(row.querySelector(`button[aria-label="${label}"]`)).not.toBeNull();
  });
});

describe('the list read again while the text history fails', () => {
  it('keeps the rows it showed, but not for a different search', async () => {
    let failing = false;
    installFakeShell((cmd) => {
      if (cmd !== 'system_text_history_list') return Promise.reject('not available');
      return failing ? Promise.reject('store locked') : { entries: [record(0), record(1)], total: 2 };
    });
    const { container, rerender } = render(historyPageOn('history'));
    await act(settle);
    const rows = () => Array.from(container.querySelectorAll('.history-row')).map((row) => row.getAttribute('data-entry'));
    expect(rows()).toEqual(['s0', 's1']);
    failing = true;
    rerender(historyPageOn('live'));
    rerender(historyPageOn('history'));
    await act(settle);
    expect(screen.getByText('Dictation history could not be loaded.')).toBeTruthy();
    expect(rows()).toEqual(['s0', 's1']);
    vi.useFakeTimers();
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'preview 1' } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(rows()).toEqual([]);
  });
});

describe('a failed export from the row menu', () => {
  it('is told for the entry shown, and goes when another entry is chosen', async () => {
    const { container } = await renderHistoryPage([record(0), record(1)], 'text', (cmd) => (cmd === 'plugin:dialog|save' ? Promise.reject('dialog broke') : Promise.reject('not available')));
    fireEvent.contextMenu(container.querySelector('[data-entry="s0"]')!, { clientX: 30, clientY: 40 });
    await act(async () => fireEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: 'Export' })));
    await act(settle);
    expect(screen.queryByText('Could not export this entry.')).not.toBeNull();
    fireEvent.click(container.querySelector('[data-entry="s1"] .history-row-open')!);
    await act(settle);
    expect(screen.queryByText('Could not export this entry.')).toBeNull();
  });
});

describe('a list read that answers after a row was deleted', () => {
  it.each([
    ['deleted', { sourceDeleted: true, derivedDeleted: 0, retryPending: false }, ['s1', 's2']],
    ['still being deleted', null, ['s1', 's2']],
    ['refused', 'store locked', ['s0', 's1', 's2']],
  ] as const)('when the row is %s, lists the rest of what it read', async (_name, answer, shown) => {
    const records = [record(0), record(1)];
    let reads = 0;
    let release = () => undefined as void;
    installFakeShell((cmd) => {
      if (cmd === 'system_text_history_list') {
        // Read before the deletion and answered after it, with an entry added meanwhile.
        const page = { entries: [...records, record(2)], total: 3 };
        reads += 1;
        return reads === 1 ? { entries: records, total: 2 } : new Promise((resolve) => (release = () => resolve(page)));
      }
      if (cmd === 'history_delete_orchestrated') return answer === null ? new Promise(() => undefined) : typeof answer === 'string' ? Promise.reject(answer) : answer;
      return Promise.reject('not available');
    });
    const { container, rerender } = render(historyPageOn('history'));
    await act(settle);
    rerender(historyPageOn('live'));
    rerender(historyPageOn('history'));
    vi.useFakeTimers();
    fireEvent.click(container.querySelector('[data-entry="s0"] button[aria-label="Delete"]')!);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await act(() => vi.advanceTimersByTimeAsync(5000));
    await act(async () => release());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(reads).toBe(2);
    expect(Array.from(container.querySelectorAll('.history-row')).map((row) => row.getAttribute('data-entry'))).toEqual(shown);
  });
});

describe('clearing the whole history', () => {
  it.each([
    ['the list is read again', false],
    ['the list cannot be read again', true],
  ])('shows what could not be deleted once %s', async (_name, readFails) => {
    const stored = [record(0), record(1)];
    let cleared = false;
    installFakeShell((cmd, args) => {
      if (cmd === 'system_text_history_list') {
        if (cleared && readFails) return Promise.reject('store locked');
        return { entries: cleared ? stored.slice(1) : stored, total: cleared ? 1 : 2 };
      }
      if (cmd === 'history_delete_orchestrated') {
        const { id } = (args as { request: { id: string } }).request;
        cleared = true;
        return { sourceDeleted: id === 's0', derivedDeleted: 0, retryPending: false };
      }
      return Promise.reject('not available');
    });
    const { container } = mountHistoryPage();
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Clear all' }));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Clear all' }));
    for (let i = 0; i < 4; i += 1) await act(settle);
    expect(Array.from(container.querySelectorAll('.history-row')).map((row) => row.getAttribute('data-entry'))).toEqual(['s1']);
    expect(screen.getByText('Some history data could not be deleted and remains stored. Reconnect if needed, then try again.')).toBeTruthy();
  });
});

describe('the Undo of a deletion', () => {
  it('is offered until the deletion is sent, not while the store is still answering it', async () => {
    let answer = (_value: unknown) => undefined as void;
    const calls = installFakeShell((cmd) => {
      if (cmd === 'system_text_history_list') return { entries: [record(0), record(1)], total: 2 };
      if (cmd === 'history_delete_orchestrated') return new Promise((resolve) => (answer = resolve));
      return Promise.reject('not available');
    });
    const { container } = mountHistoryPage();
    await act(settle);
    vi.useFakeTimers();
    fireEvent.click(container.querySelector('[data-entry="s0"] button[aria-label="Delete"]')!);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await act(() => vi.advanceTimersByTimeAsync(4999));
    expect(screen.queryByRole('button', { name: 'Undo' })).not.toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(calls.filter((c) => c.cmd === 'history_delete_orchestrated')).toHaveLength(1);
    expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull();
    await act(async () => answer({ sourceDeleted: true, derivedDeleted: 0, retryPending: false }));
    expect(container.querySelector('[data-entry="s0"]')).toBeNull();
  });
});

describe('an export while its save dialog is open', () => {
  const fromDetail = () => {
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: 'Text' }));
  };
  const fromRowMenu = (container: HTMLElement) => {
    fireEvent.contextMenu(container.querySelector('[data-entry="s0"]')!, { clientX: 30, clientY: 40 });
    fireEvent.click(within(screen.getByRole('menu')).getByRole('menuitem', { name: 'Export' }));
  };
  it.each([
    ['the detail', fromDetail],
    ['the row menu', fromRowMenu],
  ])('opens no second dialog from %s', async (_, choose) => {
    const { calls, container } = await renderHistoryPage([record(0)], 'text', (cmd) => (cmd === 'plugin:dialog|save' ? new Promise(() => undefined) : Promise.reject('not available')));
    for (let i = 0; i < 2; i += 1) {
      choose(container);
      await act(settle);
    }
    expect(calls.filter((c) => c.cmd === 'plugin:dialog|save')).toHaveLength(1);
  });
});
