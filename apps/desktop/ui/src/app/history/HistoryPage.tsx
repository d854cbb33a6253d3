import { useDaemon } from '../daemon/DaemonProvider';
import { useNavigation } from '../NavigationProvider';
import type { TextKey } from '../../shared/i18n';
// The History page: both stores in one timeline grouped by day, search, the selected entry's
// detail, copy, export, delete with undo, and clear all.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { ConfirmDialog, Icon, opener, useI18n, useOneAtATime } from '../../shared';
import { DaemonClientError } from '../../shared/kernel/daemonClient';
import { logUiError } from '../../shared/log';
import { trimWhiteSpace } from '../../shared/shownText';
import { HistoryClient } from './client';
import { collectAll } from './collectAll';
import { recentSources } from './recentSources';
import { historyErrorLine } from './errorLine';
import { exportText, useCopiedMark, VirtualRows } from '../transcript';
import { sortNewestFirst, type HistoryDetail, type HistoryListEntry } from './entries';
import { copyText, defaultFormat, entryContent, HistoryDetailView } from './HistoryDetailView';
import { RowMenu } from './RowMenu';
import { RowPlayer } from './RowPlayer';
import { groupByDay, rowTitle, type DayGroup } from './listShape';
import { getSystemHistory, listSystemHistory } from './systemHistory';
import { useDerivedTracks } from './useDerivedTracks';
import { RemovedRows } from './removedRows';
import { useHistoryDeletions } from './useHistoryDeletions';
import { useHistoryList } from './useHistoryList';
import { useHistorySpeakers } from './useHistorySpeakers';
import './history.css';

// Heights until measured: a day heading, a row, a row with its mini player; and the rows kept
// beyond the view (about 800 px).
const HEADING_ESTIMATE = 34;
const ROW_ESTIMATE = 66;
const PLAYER_ROW_ESTIMATE = 96;
const OVERSCAN_ROWS = 12;
const APPEND_WITHIN_PX = 600;
const GROUP_KEYS: Record<DayGroup, TextKey> = {
  today: 'history.group.today',
  yesterday: 'history.group.yesterday',
  week: 'history.group.week',
  earlier: 'history.group.earlier',
};
// Where failures are logged from.
const KERNEL_DETAIL = { source: 'history.detail' };
const SYSTEM_DETAIL = { source: 'history.system_text_history_get' };
const ROW_EXPORT = { source: 'history.export' };

async function readDetail(entry: HistoryListEntry, kernelUrl: string | null): Promise<HistoryDetail> {
  if (entry.storage === 'desktop') return getSystemHistory(entry.id);
  if (kernelUrl === null) throw new DaemonClientError('Vestral daemon is not ready.', 'No passive managed daemon endpoint is available.');
  return new HistoryClient(kernelUrl).detail(entry.id);
}

const sameEntry = (a: HistoryListEntry | null, b: HistoryListEntry | null) => a !== null && b !== null && a.id === b.id && a.storage === b.storage;

export function HistoryPage() {
  const { t, locale } = useI18n();
  // The kernel already running, if any: the page never starts one.
  const endpoint = useDaemon().daemonEndpoint;
  const kernelUrl = endpoint?.url ?? null;
  const visible = useNavigation().screen === 'history';
  const removed = useMemo(() => new RemovedRows(), []);
  const list = useHistoryList(kernelUrl, visible, removed);
  const deletions = useHistoryDeletions(list, removed, kernelUrl !== null);
  const [selected, setSelected] = useState<HistoryListEntry | null>(null);
  const [detail, setDetail] = useState<HistoryDetail | null>(null);
  const [detailError, setDetailError] = useState<string | null>(null);
  const [detailLoading, setDetailLoading] = useState(false);
  const [confirm, setConfirm] = useState<HistoryListEntry | 'all' | null>(null);
  const [copiedRow, setCopiedRow] = useCopiedMark<string>();
  const [menu, setMenu] = useState<{ entry: HistoryListEntry; x: number; y: number } | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const token = useRef(0);
  const tracks = useDerivedTracks();
  const loadTracks = tracks.load;

  const loadDetail = useCallback(
    async (entry: HistoryListEntry) => {
      const mine = ++token.current;
      setDetail(null);
      setDetailError(null);
      // A failed row export spoke of the entry shown before.
      setActionError(null);
      setDetailLoading(true);
      // Translations and polished versions come from the derived text store; without it the
      // entry still shows, with the line that says they could not be read.
      loadTracks(entry);
      try {
        const read = await readDetail(entry, kernelUrl);
        if (token.current === mine) setDetail(read);
      } catch (error) {
        if (token.current !== mine) return;
        setDetailError(historyErrorLine(error, t, (entry.storage === 'desktop' ? SYSTEM_DETAIL : KERNEL_DETAIL).source, 'history.detailUnavailable'));
      } finally {
        if (token.current === mine) setDetailLoading(false);
      }
    },
    [kernelUrl, t, loadTracks],
  );

  // A stored match is shown only while its entry is still the selected one.
  const shown = useRef(selected);
  shown.current = selected;
  const media = detail ? (recentSources.linkOf(detail.id) ?? null) : null;
  const speakers = useHistorySpeakers(endpoint, visible, detail, media, (stored) => {
    if (!sameEntry(shown.current, stored)) return;
    setDetail(stored);
    list.setEntries((now) => now.map((e) => (sameEntry(e, stored) ? { ...e, revision: stored.revision } : e)));
  });

  const closeMenu = useCallback(() => setMenu(null), []);

  const select = (entry: HistoryListEntry) => {
    setSelected(entry);
    void loadDetail(entry);
  };

  // A selection no longer listed moves to the first entry; an empty list clears it. One still
  // listed takes the listed record, so Delete sends the revision the list now holds.
  const { entries } = list;
  useEffect(() => recentSources.match(entries), [entries]);
  useEffect(() => {
    if (entries.length === 0) {
      if (selected !== null) {
        token.current += 1;
        setSelected(null);
        setDetail(null);
        loadTracks(null);
      }
      return;
    }
    const listed = entries.find((e) => sameEntry(e, selected));
    if (!listed) select(entries[0]!);
    else if (listed !== selected) setSelected(listed);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- a new list decides the selection; selecting reads the rest
  }, [entries]);

  const copyRow = async (entry: HistoryListEntry) => {
    try {
      const read = sameEntry(entry, selected) && detail ? detail : await readDetail(entry, kernelUrl);
      const text = copyText(read, defaultFormat(read));
      if (text === null) return;
      // Without a clipboard this throws, so the check is not shown for nothing copied.
      await navigator.clipboard.writeText(text);
      setCopiedRow(`${entry.storage}:${entry.id}`);
    } catch (error) {
      logUiError({ source: 'history.copy', message: String(error) });
    }
  };

  // The menu's Export: the transcript in its default format, named after its source.
  const oneExport = useOneAtATime();
  const exportRow = (entry: HistoryListEntry) => oneExport(async () => {
    setActionError(null);
    try {
      const read = sameEntry(entry, selected) && detail ? detail : await readDetail(entry, kernelUrl);
      const format = defaultFormat(read);
      const content = entryContent(read, format);
      if (content === null) return;
      const saved = await exportText(content, format, read.sourceName, recentSources.linkOf(entry.id)?.path ?? '', t);
      if (saved.state !== 'error') return;
      logUiError({ source: ROW_EXPORT.source, message: saved.detail, diagnostic: saved.diagnostic });
    } catch (error) {
      logUiError({ source: ROW_EXPORT.source, message: error instanceof Error ? error.message : String(error) });
    }
    if (sameEntry(entry, selected)) setActionError(t('history.exportFailed'));
  });

  const reveal = (path: string) =>
    opener.revealItemInDir(path).catch((error: unknown) =>
      logUiError({ source: 'history.reveal', message: 'Could not reveal the file in your file manager.', diagnostic: `${path}: ${error instanceof Error ? error.message : String(error)}` }),
    );

  const removeEntry = (entry: HistoryListEntry) => {
    if (sameEntry(entry, selected)) {
      const at = entries.findIndex((e) => sameEntry(e, entry));
      const next = entries[at + 1] ?? entries[at - 1] ?? null;
      if (next) select(next);
    }
    deletions.remove(entry);
  };

  const clearAll = async () => {
    const failures: unknown[] = [];
    const gather = async (run: () => Promise<HistoryListEntry[]>) => {
      try {
        return await run();
      } catch (error) {
        failures.push(error);
        return [];
      }
    };
    const system = await gather(() => collectAll(listSystemHistory, false, 'System history exceeds the safe clear-all pagination bound.'));
    const kernel =
      kernelUrl === null
        ? entries.some((e) => e.storage === 'daemon')
          ? (failures.push('no kernel'), [])
          : []
        : await gather(() => collectAll((q) => new HistoryClient(kernelUrl).list(q), true, 'Daemon history exceeds the safe clear-all pagination bound.'));
    const unique = new Map<string, HistoryListEntry>();
    for (const entry of [...system, ...kernel.map((e) => ({ ...e, storage: 'daemon' as const }))]) unique.set(`${entry.storage}:${entry.id}`, entry);
    const kept = await deletions.deleteAll([...unique.values()]);
    // Read afresh, then the entries that are still stored go back in.
    await list.reload(true);
    if (failures.length > 0 || kept.length > 0) {
      deletions.setError(t('history.deleteFailed'));
      list.setEntries((now) => sortNewestFirst([...now, ...kept.filter((k) => !now.some((e) => sameEntry(e, k)))]));
    }
  };

  const now = new Date();
  const timeOf = (entry: HistoryListEntry, group: string) => {
    const created = new Date(entry.createdAt);
    if (Number.isNaN(created.getTime())) return '';
    return group === 'today' || group === 'yesterday'
      ? created.toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit' })
      : created.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
  };
  // Day headings and rows as one virtual list.
  const items = groupByDay(entries, now).flatMap(({ group, entries: rows }) => [
    { group, entry: null },
    ...rows.map((entry) => ({ group, entry })),
  ]);
  const playable = (entry: HistoryListEntry) => {
    const media = recentSources.linkOf(entry.id);
    return media?.grantId ? media : null;
  };
  const estimate = (index: number) => {
    const { entry } = items[index]!;
    return entry === null ? HEADING_ESTIMATE : playable(entry) ? PLAYER_ROW_ESTIMATE : ROW_ESTIMATE;
  };
  const renderItem = (index: number) => {
    const { group, entry } = items[index]!;
    if (entry === null) {
      return (
        <h2 className="history-group-title" data-group={group}>
          {t(GROUP_KEYS[group])}
        </h2>
      );
    }
    const title = rowTitle(entry);
    const key = `${entry.storage}:${entry.id}`;
    const media = playable(entry);
    // Keyed by entry: the virtual list keys by position, and a row's player state is its own.
    return (
      <div
        key={key}
        className={sameEntry(entry, selected) ? 'history-row selected' : 'history-row'}
        data-entry={entry.id}
        data-group={group}
        onClick={() => select(entry)}
        onContextMenu={(e) => {
          e.preventDefault();
          setMenu({ entry, x: e.clientX, y: e.clientY });
        }}
      >
        <button
          type="button"
          className="history-row-open"
          aria-current={sameEntry(entry, selected) || undefined}
          onClick={(e) => {
            e.stopPropagation();
            select(entry);
          }}
        >
          <Icon name={entry.kind === 'file' ? 'file' : entry.sourceName === 'Dictation' ? 'mic' : 'captions'} size={16} />
          <span className="history-row-main">
            <span className="history-row-title">{'key' in title ? t(title.key) : title.text}</span>
            <span className="history-row-meta">
              <span className="history-row-time">{timeOf(entry, group)}</span>
              <span className="history-row-preview">{entry.preview || t('history.noPreview')}</span>
            </span>
          </span>
        </button>
        <button
          type="button"
          className="btn icon"
          aria-label={copiedRow === key ? t('common.copied') : t('common.copy')}
          onClick={(e) => {
            e.stopPropagation();
            void copyRow(entry);
          }}
        >
          <Icon name={copiedRow === key ? 'check' : 'copy'} size={14} />
        </button>
        <button
          type="button"
          className="btn icon"
          aria-label={t('common.delete')}
          onClick={(e) => {
            e.stopPropagation();
            setConfirm(entry);
          }}
        >
          <Icon name="trash" size={14} />
        </button>
        {media ? <RowPlayer media={media} /> : null}
      </div>
    );
  };
  const searching = trimWhiteSpace(list.search) !== '';
  const error = deletions.error ?? actionError ?? list.error;
  const menuMedia = menu ? recentSources.linkOf(menu.entry.id) : undefined;

  return (
    <>
      <h1 className="page-title">{t('history.title')}</h1>
      <p className="page-subtitle">{t('history.subtitle')}</p>
      <div className="history-toolbar">
        <input
          type="search"
          className="history-search"
          aria-label={t('history.search')}
          placeholder={t('history.search')}
          value={list.search}
          onChange={(e) => list.setSearch(e.currentTarget.value)}
        />
        <button type="button" className="btn danger" disabled={entries.length === 0} onClick={() => setConfirm('all')}>
          {t('history.clearAll')}
        </button>
      </div>
      {error ? (
        <p className="history-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="history-columns">
        <div className="history-list" aria-busy={list.loading}>
          {entries.length === 0 && !list.loading ? (
            searching ? (
              <p className="history-muted">{t('history.noMatch')}</p>
            ) : (
              <div className="history-empty">
                <strong>{t('history.emptyTitle')}</strong>
                <p className="history-muted">{t('history.emptyDesc')}</p>
              </div>
            )
          ) : null}
          {items.length > 0 ? (
            <VirtualRows
              className="history-scroll"
              label={t('history.title')}
              count={items.length}
              estimate={estimate}
              overscan={OVERSCAN_ROWS}
              gap={0}
              renderRow={renderItem}
              nearEndPx={APPEND_WITHIN_PX}
              onNearEnd={() => {
                if (!list.loading && entries.length < list.combinedTotal) list.loadMore();
              }}
            />
          ) : null}
          {entries.length < list.combinedTotal ? (
            <button type="button" className="btn" onClick={list.loadMore} disabled={list.loading}>
              {t('history.loadMore')}
            </button>
          ) : null}
          <p className="history-muted history-footnote">{t('history.footnote')}</p>
        </div>
        <div className="history-detail">
          {tracks.failed && !error && entries.length > 0 ? (
            <p className="history-muted" role="status">
              {t('history.derivedUnavailable')}
            </p>
          ) : null}
          {entries.length === 0 && searching ? (
            // A search without a match says so, not that there is no history.
            <div className="history-empty">
              <strong>{t('history.searchEmptyTitle', { query: trimWhiteSpace(list.search) })}</strong>
              <p className="history-muted">{t('history.searchEmptyDesc')}</p>
              <button type="button" className="btn" onClick={() => list.setSearch('')}>
                {t('history.clearSearch')}
              </button>
            </div>
          ) : entries.length === 0 ? (
            <div className="history-empty">
              <strong>{t('history.detailEmptyTitle')}</strong>
              <p className="history-muted">{t('history.detailEmptyDesc')}</p>
            </div>
          ) : detailLoading ? (
            <p className="history-muted">{t('history.loadingTranscript')}</p>
          ) : detailError ? (
            <p className="history-error" role="alert">
              {detailError}
            </p>
          ) : detail && selected ? (
            <HistoryDetailView
              key={`${detail.storage}:${detail.id}`}
              detail={detail}
              media={media}
              tracks={tracks}
              active={visible}
              onDelete={() => setConfirm(selected)}
              onReveal={(path) => void reveal(path)}
              speakers={speakers}
            />
          ) : (
            <p className="history-muted">{t('history.selectEntry')}</p>
          )}
        </div>
      </div>
      <div className="history-toasts" aria-live="polite">
        {deletions.toasts.map((entry) => (
          <div key={`${entry.storage}:${entry.id}`} className="history-toast" role="status">
            <span>{t('history.deletedToast')}</span>
            <button type="button" className="btn" onClick={() => deletions.undo(entry)}>
              {t('history.undo')}
            </button>
          </div>
        ))}
      </div>
      {menu ? (
        <RowMenu
          x={menu.x}
          y={menu.y}
          canReveal={menuMedia !== undefined}
          onCopy={() => void copyRow(menu.entry)}
          onExport={() => void exportRow(menu.entry)}
          onReveal={() => menuMedia && void reveal(menuMedia.path)}
          onDelete={() => setConfirm(menu.entry)}
          onClose={closeMenu}
        />
      ) : null}
      {confirm !== null ? (
        <ConfirmDialog
          title={confirm === 'all' ? t('history.clearAllConfirmTitle') : t('history.deleteConfirmTitle')}
          body={confirm === 'all' ? t('history.clearAllConfirmBody', { count: entries.length }) : t('history.deleteConfirmBody', { name: confirm.sourceName })}
          confirmLabel={confirm === 'all' ? t('history.clearAll') : t('common.delete')}
          onConfirm={() => {
            const chosen = confirm;
            setConfirm(null);
            if (chosen === 'all') void clearAll();
            else removeEntry(chosen);
          }}
          onCancel={() => setConfirm(null)}
        />
      ) : null}
    </>
  );
}
