import { act, fireEvent, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { recentSources } from '../../src/app/history/recentSources';
import { settle } from './fakeShell';
import { renderHistoryPage } from './historyHarness';

const NOW = Date.now();
const entry = (id: string, sourceName: string) => ({ id, revision: 1, model: 'm', createdAtMs: NOW - 30_000, sourceName, language: 'en', preview: 'p' });

describe('mini players in History rows', () => {
  it('plays the granted source of a row and hides itself when the media cannot load', async () => {
    recentSources.record({ kind: 'source', grantId: 'g1', path: '/music/talk.wav', sourceName: 'talk.wav', entryKind: 'file', capturedAtSec: NOW / 1000 }, NOW / 1000);
    recentSources.record({ kind: 'source', path: '/music/other.wav', sourceName: 'other.wav', entryKind: 'file', capturedAtSec: NOW / 1000 }, NOW / 1000);
    const entries = [entry('a', 'talk.wav'), entry('b', 'other.wav'), entry('c', 'plain.txt')];
    const { container } = await renderHistoryPage(entries, 'x');
    const players = () => Array.from(container.querySelectorAll('.history-row')).filter((row) => row.querySelector('.history-row-player'));
    // Only the row whose source came with a live grant plays.
    expect(players().map((row) => row.getAttribute('data-entry'))).toEqual(['a']);
    const audio = container.querySelector<HTMLAudioElement>('.history-row-player audio')!;
    expect(audio.getAttribute('src')).toBe(`asset://localhost/${encodeURIComponent('/music/talk.wav')}`);
    // Its button does not select the row.
    audio.play = async () => void fireEvent.play(audio);
    fireEvent.click(container.querySelector('[data-entry="b"]')!);
    await act(async () => fireEvent.click(players()[0]!.querySelector('button[aria-label="Play"]')!));
    expect(container.querySelector('.history-row.selected')!.getAttribute('data-entry')).toBe('b');
    expect(players()[0]!.querySelector('button[aria-label="Pause"]')).not.toBeNull();
    fireEvent.error(audio);
    expect(players()).toEqual([]);
  });
});

describe('a mini player after the rows above it change', () => {
  it("belongs to its own entry: one that could not load does not hide the next entry's player", async () => {
    for (const name of ['first.wav', 'second.wav']) {
      recentSources.record({ kind: 'source', grantId: `g-${name}`, path: `/music/${name}`, sourceName: name, entryKind: 'file', capturedAtSec: NOW / 1000 }, NOW / 1000);
    }
    const { container } = await renderHistoryPage([entry('first', 'first.wav'), entry('second', 'second.wav')], 'x');
    const withPlayer = () => Array.from(container.querySelectorAll('.history-row')).filter((row) => row.querySelector('.history-row-player')).map((row) => row.getAttribute('data-entry'));
    fireEvent.error(container.querySelector('[data-entry="first"] .history-row-player audio')!);
    expect(withPlayer()).toEqual(['second']);
    fireEvent.click(container.querySelector('[data-entry="first"] button[aria-label="Delete"]')!);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await act(settle);
    expect(withPlayer()).toEqual(['second']);
  });
});

describe('the media of a deleted entry', () => {
  it('stay with it when the deletion is undone', async () => {
    recentSources.record({ kind: 'source', grantId: 'g-kept', path: '/music/kept.wav', sourceName: 'kept.wav', entryKind: 'file', capturedAtSec: NOW / 1000 }, NOW / 1000);
    const { container } = await renderHistoryPage([entry('kept', 'kept.wav'), entry('other', 'other.txt')], 'x');
    const player = () => container.querySelector('[data-entry="kept"] .history-row-player');
    expect(player()).not.toBeNull();
    fireEvent.click(container.querySelector('[data-entry="kept"] button[aria-label="Delete"]')!);
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await act(settle);
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    await act(settle);
    expect(player()).not.toBeNull();
  });
});

describe('the local media of the History detail', () => {
  it('previews the source and shows it in the file manager; a format the player refuses says so and keeps the file manager', async () => {
    recentSources.record({ kind: 'source', grantId: 'g2', path: '/music/memo.wav', sourceName: 'memo.wav', entryKind: 'file', capturedAtSec: NOW / 1000 }, NOW / 1000);
    const memo = entry('m', 'memo.wav');
    const { calls, container } = await renderHistoryPage([memo], 'x', (cmd) => {
      if (cmd === 'plugin:opener|reveal_item_in_dir') return null;
      throw 'not available';
    });
    const detail = container.querySelector('.history-detail')!;
    expect(Array.from(detail.querySelectorAll('.media-preview-time')).map((e) => e.textContent)).toEqual(['0:00 / 0:00']);
    fireEvent.click(screen.getByRole('button', { name: 'Show in File Manager' }));
    await act(settle);
    expect(calls.filter((c) => c.cmd === 'plugin:opener|reveal_item_in_dir').map((c) => c.args)).toEqual([{ path: '/music/memo.wav' }]);
    fireEvent.error(detail.querySelector('[data-testid="media-preview"] audio')!);
    expect(detail.textContent).toContain("This file's format can't be played here; the transcript is not affected · —");
    expect(detail.textContent).not.toContain('no longer available');
    expect(detail.querySelector('[data-testid="media-preview"]')).toBeNull();
    expect(screen.getByRole('button', { name: 'Show in File Manager' })).toBeTruthy();
  });

  it('a source whose file could not be read says it is gone and offers no file manager', async () => {
    recentSources.record({ kind: 'source', grantId: 'g3', path: '/music/gone.wav', sourceName: 'gone.wav', entryKind: 'file', capturedAtSec: NOW / 1000 }, NOW / 1000);
    const { container } = await renderHistoryPage([entry('g', 'gone.wav')], 'x');
    const detail = container.querySelector('.history-detail')!;
    const element = detail.querySelector('[data-testid="media-preview"] audio')!;
    Object.defineProperty(element, 'error', { value: { code: 2 } });
    fireEvent.error(element);
    expect(detail.textContent).toContain('The original audio is no longer available · —');
    expect(screen.queryByRole('button', { name: 'Show in File Manager' })).toBeNull();
  });
});
