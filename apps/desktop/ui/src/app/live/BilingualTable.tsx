import { memo, useCallback } from 'react';
import type { Translate } from '../../shared/i18n';
import { useI18n } from '../../shared';
import { lastGraphemes } from '../../shared/graphemes';
import type { TransformTrack } from '../textTransform/transformEngine';
import type { LiveRows } from './liveRows';
import type { LiveSentence } from './sentencePublisher';
import { useRowsValue } from './useRowsValue';

// The last graphemes of the live text, drawn as the newest.
export const FRESH_GRAPHEMES = 24;

function rowTranslation(track: TransformTrack | undefined, t: Translate): string {
  if (track?.status === 'ready') return track.text ?? '';
  if (track?.status === 'failed') return t('textTransform.sourceFallback');
  return t('textTransform.translating');
}

const Cursor = () => <span className="cursor" aria-hidden="true" />;

// A row draws again only when its sentence, its track or its cursor changes: a caption update
// late in a long session then touches the rows it changed, not all of them.
const SentenceRow = memo(function SentenceRow({ sentence, track, cursor }: { sentence: LiveSentence; track: TransformTrack | undefined; cursor: boolean }) {
  const { t } = useI18n();
  return (
    <div className="live-bilingual-row" role="row">
      <span className="live-bilingual-cell" role="cell">
        {sentence.text}
        {cursor ? <Cursor /> : null}
      </span>
      <span className="live-bilingual-cell" role="cell">
        {rowTranslation(track, t)}
        {cursor ? <Cursor /> : null}
      </span>
    </div>
  );
});

// One block of rows, drawn again only when the store gave it new rows or the cursor came or went.
const Block = memo(function Block({ rows, index, cursor }: { rows: LiveRows; index: number; cursor: boolean }) {
  const subscribe = useCallback((listener: () => void) => rows.subscribeBlock(index, listener), [rows, index]);
  const block = useRowsValue(subscribe, () => rows.block(index));
  return block.map(({ sentence, track }, i) => <SentenceRow key={sentence.sourceId} sentence={sentence} track={track} cursor={cursor && i === block.length - 1} />);
});

// The blocks, compared only when their number or the cursor changes; the last one holds the cursor.
const Blocks = memo(function Blocks({ rows, cursor }: { rows: LiveRows; cursor: boolean }) {
  const count = useRowsValue(rows.subscribe, () => rows.blockCount());
  return Array.from({ length: count }, (_, i) => <Block key={i} rows={rows} index={i} cursor={cursor && i === count - 1} />);
});

// Sentences beside their translations, and the words not yet settled enough to send.
export function BilingualTable({ rows, tail, label, active }: { rows: LiveRows; tail: string; label: string; active: boolean }) {
  const { t } = useI18n();
  const fresh = lastGraphemes(tail, FRESH_GRAPHEMES).join('');
  const cursor = active ? <Cursor /> : null;
  const empty = useRowsValue(rows.subscribe, () => rows.length === 0);
  const showTail = tail !== '' || (active && empty);
  return (
    <div className="live-bilingual" role="table">
      <div className="live-bilingual-head" role="row">
        <span className="live-bilingual-cell" role="columnheader">
          {t('textTransform.original')}
        </span>
        <span className="live-bilingual-cell" role="columnheader">
          {label}
        </span>
      </div>
      <Blocks rows={rows} cursor={active && !showTail} />
      {showTail ? (
        <div key="live:tail" className="live-bilingual-row" role="row">
          <span className="live-bilingual-cell" role="cell">
            <span className="old">{tail.slice(0, tail.length - fresh.length)}</span>
            <span>{fresh}</span>
            {cursor}
          </span>
          <span className="live-bilingual-cell" role="cell">
            {cursor}
          </span>
        </div>
      ) : null}
    </div>
  );
}
