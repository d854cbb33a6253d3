// The selected entry's translated and polished versions and the text track shown: the original,
// or one version read through a content grant. Only the latest load and the latest choice count.
import { useCallback, useRef, useState } from 'react';
import { logUiError } from '../../shared/log';
import { allHistoryMetadata, historySelection, type DerivedMetadata, type HistoryDerivedSelection } from './derivedMetadata';
import { getDerivedText, grantHistoryContent, type DerivedRecord } from './derivedText';
import type { HistoryListEntry } from './entries';

export const ORIGINAL_TRACK = 'original';

export interface DerivedTracks {
  versions: DerivedMetadata[];
  track: string;
  // The chosen version's record, once read.
  record: DerivedRecord | null;
  // The versions could not be listed or read; the page words it in the current language.
  failed: boolean;
  choose: (track: string) => void;
}

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function useDerivedTracks(): DerivedTracks & { load: (entry: HistoryListEntry | null) => void } {
  const [versions, setVersions] = useState<DerivedMetadata[]>([]);
  const [track, setTrack] = useState(ORIGINAL_TRACK);
  const [record, setRecord] = useState<DerivedRecord | null>(null);
  const [failed, setFailed] = useState(false);
  const selection = useRef<HistoryDerivedSelection | null>(null);
  const listToken = useRef(0);
  const trackToken = useRef(0);

  const load = useCallback(
    (entry: HistoryListEntry | null) => {
      const mine = ++listToken.current;
      trackToken.current += 1;
      setVersions([]);
      setTrack(ORIGINAL_TRACK);
      setRecord(null);
      setFailed(false);
      selection.current = entry ? historySelection(entry) : null;
      if (!selection.current) return;
      allHistoryMetadata(selection.current).then(
        (read) => {
          if (listToken.current === mine) setVersions(read);
        },
        (failure: unknown) => {
          if (listToken.current !== mine) return;
          logUiError({ source: 'history.derived_text_list', message: message(failure) });
          setFailed(true);
        },
      );
    },
    [],
  );

  const choose = useCallback(
    (id: string) => {
      const mine = ++trackToken.current;
      setTrack(id);
      setRecord(null);
      setFailed(false);
      if (id === ORIGINAL_TRACK) return;
      const version = versions.find((v) => v.id === id);
      const read = async () => {
        if (!version || !selection.current) throw new Error('The derived text version was not found.');
        const granted = await grantHistoryContent(selection.current, version);
        return getDerivedText(granted.contentGrant);
      };
      read().then(
        (content) => {
          if (trackToken.current === mine) setRecord(content);
        },
        (failure: unknown) => {
          if (trackToken.current !== mine) return;
          logUiError({ source: 'history.derived_text_get', message: message(failure) });
          setTrack(ORIGINAL_TRACK);
          setFailed(true);
        },
      );
    },
    [versions],
  );

  return { versions, track, record, failed, choose, load };
}
