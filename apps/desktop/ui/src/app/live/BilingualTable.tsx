import { memo } from 'react';
import type { Translate } from '../../shared/i18n';
import { useI18n } from '../../shared';
import { lastGraphemes } from '../../shared/graphemes';
import type { TransformTrack } from '../textTransform/transformEngine';
import type { LiveSentence } from './sentencePublisher';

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

// Sentences beside their translations, and the words not yet settled enough to send.
export function BilingualTable({ sentences, tracks, tail, label, active }: { sentences: readonly LiveSentence[]; tracks: ReadonlyMap<string, TransformTrack>; tail: string; label: string; active: boolean }) {
  const { t } = useI18n();
  const fresh = lastGraphemes(tail, FRESH_GRAPHEMES).join('');
  const cursor = active ? <Cursor /> : null;
  const showTail = tail !== '' || (active && sentences.length === 0);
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
      {sentences.map((sentence, i) => (
        <SentenceRow key={sentence.sourceId} sentence={sentence} track={tracks.get(sentence.sourceId)} cursor={active && !showTail && i === sentences.length - 1} />
      ))}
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
