// A History row's mini player for the entry's granted local media: play or pause and a progress
// track.
// It hides itself when the media cannot load; its clicks never select the row.
import { useRef, useState } from 'react';
import { assetUrl, Icon, useI18n } from '../../shared';
import type { MediaLink } from './recentSources';

export function RowPlayer({ media }: { media: MediaLink }) {
  const { t } = useI18n();
  const element = useRef<HTMLAudioElement | null>(null);
  const [failed, setFailed] = useState(false);
  const [playing, setPlaying] = useState(false);
  const [fraction, setFraction] = useState(0);
  if (failed) return null;

  const toggle = () => {
    const audio = element.current;
    if (!audio) return;
    if (!audio.paused) return audio.pause();
    audio.play().catch(() => setPlaying(false));
  };
  return (
    <span className="history-row-player" onClick={(e) => e.stopPropagation()} onKeyDown={(e) => e.stopPropagation()}>
      <audio
        ref={element}
        src={assetUrl(media.path)}
        preload="metadata"
        onPlay={() => setPlaying(true)}
        onPause={() => setPlaying(false)}
        onEnded={(e) => {
          e.currentTarget.currentTime = 0;
          setPlaying(false);
        }}
        onError={() => setFailed(true)}
        onTimeUpdate={(e) => {
          const { currentTime, duration } = e.currentTarget;
          setFraction(Number.isFinite(duration) && duration > 0 ? Math.min(1, currentTime / duration) : 0);
        }}
      />
      <button type="button" className="btn icon" aria-label={playing ? t('transcribe.pause') : t('common.play')} onClick={toggle}>
        <Icon name={playing ? 'pause' : 'play'} size={12} />
      </button>
      <span className="history-row-track" role="progressbar" aria-label={t('transcribe.seek')} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(fraction * 100)}>
        <span style={{ width: `${fraction * 100}%` }} />
      </span>
    </span>
  );
}
