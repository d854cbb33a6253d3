// The source file's player: the granted file through the shell's asset URL, play and pause, a
// scrub bar, and the position and duration reported to the page.
import { useCallback, useEffect, useImperativeHandle, useRef, useState, type Ref } from 'react';
import { assetUrl, Icon, logUiError, useI18n } from '../../shared';
import { isVideoPath } from './mediaType';
import './transcript.css';

export interface PreviewFile {
  path: string;
  grantId: string | null;
  displayName: string;
  extension: string | null;
  source: 'drop' | 'picker';
}

export interface PreviewController {
  seek: (seconds: number) => void;
}

interface MediaPreviewProps {
  file: PreviewFile;
  compact?: boolean;
  // Position and duration together after the scrub bar ("0:03 / 1:20"), as the History detail shows them.
  timesTogether?: boolean;
  busy?: boolean;
  onRemove?: () => void;
  onDuration?: (seconds: number) => void;
  onPosition?: (seconds: number) => void;
  // Heard once the file turns out not to load: gone (no live grant, the file could not be read)
  // or there but in a format this web view cannot play (H.264/AAC video, say).
  onUnavailable?: (why: MediaFailure) => void;
  controller?: Ref<PreviewController>;
}

export type MediaFailure = 'missing' | 'unplayable';

const NO_GRANT = 'A user source file requires a live media grant.';

// MediaError codes: the file was not read (network), or was read but not understood.
const MEDIA_ERR_NETWORK = 2;
const MEDIA_ERR_ABORTED = 1;

// A load error of a file that was granted: unread (network, aborted) or a format the player refuses.
const failureOf = (element: HTMLMediaElement): MediaFailure =>
  element.error?.code === MEDIA_ERR_NETWORK || element.error?.code === MEDIA_ERR_ABORTED ? 'missing' : 'unplayable';
const PLAY_WAIT_MS = 2000;
const END_SLACK = 0.05;

export const clockLabel = (seconds: number) => {
  const whole = Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds) : 0;
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
};

export function MediaPreview({ file, compact = false, timesTogether = false, busy = false, onRemove, onDuration, onPosition, onUnavailable, controller }: MediaPreviewProps) {
  const { t } = useI18n();
  const media = useRef<HTMLMediaElement | null>(null);
  const pendingPlay = useRef<Promise<unknown> | null>(null);
  const [failure, setFailure] = useState<MediaFailure | null>(null);
  const failed = failure !== null;
  const [playing, setPlaying] = useState(false);
  const [position, setPosition] = useState(0);
  const [duration, setDuration] = useState(0);
  const [asVideo, setAsVideo] = useState(isVideoPath(file.path));
  const url = file.path !== '' && file.grantId ? assetUrl(file.path) : null;

  useEffect(() => {
    setFailure(null);
    setPosition(0);
    setDuration(0);
    setAsVideo(isVideoPath(file.path));
    if (file.path !== '' && !file.grantId) {
      setFailure('missing');
      logUiError({ source: 'transcribe', message: '[MediaPreview] failed to load media file', diagnostic: NO_GRANT });
    }
  }, [file.path, file.grantId]);

  useEffect(() => {
    if (failure) onUnavailable?.(failure);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- told once when the file fails, not again for a new callback
  }, [failure]);

  const seek = useCallback(
    (seconds: number) => {
      const element = media.current;
      if (!element) return;
      element.currentTime = Math.min(Math.max(0, seconds), duration || Number.POSITIVE_INFINITY);
      setPosition(element.currentTime);
    },
    [duration],
  );
  useImperativeHandle(controller, () => ({ seek }), [seek]);

  // Toggles wait for a pending play request to settle (or two seconds) before acting.
  const toggle = async () => {
    const element = media.current;
    if (!element) return;
    if (pendingPlay.current) await Promise.race([pendingPlay.current.catch(() => undefined), new Promise((r) => setTimeout(r, PLAY_WAIT_MS))]);
    if (!element.paused) return element.pause();
    if (Number.isFinite(element.duration) && element.currentTime >= element.duration - END_SLACK) element.currentTime = 0;
    const started = element.play();
    pendingPlay.current = started;
    await started.catch(() => undefined);
    if (pendingPlay.current === started) pendingPlay.current = null;
  };

  const events = {
    onPlay: () => setPlaying(true),
    onPause: () => setPlaying(false),
    onEnded: (e: { currentTarget: HTMLMediaElement }) => {
      e.currentTarget.currentTime = 0;
      setPlaying(false);
    },
    onError: (e: { currentTarget: HTMLMediaElement }) => setFailure(failureOf(e.currentTarget)),
    onTimeUpdate: (e: { currentTarget: HTMLMediaElement }) => {
      setPosition(e.currentTarget.currentTime);
      onPosition?.(e.currentTarget.currentTime);
    },
    onDurationChange: (e: { currentTarget: HTMLMediaElement }) => {
      const d = e.currentTarget.duration;
      if (Number.isFinite(d) && d > 0) {
        setDuration(d);
        onDuration?.(d);
      }
    },
    onLoadedMetadata: (e: { currentTarget: HTMLMediaElement }) => {
      const v = e.currentTarget as HTMLVideoElement;
      if (asVideo && v.videoWidth === 0 && v.videoHeight === 0) setAsVideo(false);
    },
  };

  const kind = file.source === 'drop' ? t('transcribe.droppedFile') : t('transcribe.selectedFile');
  const extension = file.extension ? file.extension.toUpperCase() : t('transcribe.noExtension');
  return (
    <div className={compact ? 'media-preview compact' : 'media-preview'} data-testid="media-preview">
      {url && !failed ? (
        asVideo ? (
          <video ref={(e) => void (media.current = e)} src={url} preload="metadata" className="media-preview-video" {...events} />
        ) : (
          <audio ref={(e) => void (media.current = e)} src={url} preload="metadata" {...events} />
        )
      ) : null}
      {compact ? null : (
        <div className="media-preview-head">
          <Icon name={asVideo ? 'video' : 'audio'} size={20} />
          <span className="media-preview-name">
            <span className="transcribe-file-name">{file.displayName}</span>
            <span className="media-preview-meta">
              {kind} · {extension}
            </span>
          </span>
          {busy || !onRemove ? null : (
            <button type="button" className="btn" onClick={onRemove}>
              {t('common.remove')}
            </button>
          )}
        </div>
      )}
      <div className="media-preview-bar">
        <button type="button" className="btn icon" disabled={failed || !url} aria-label={playing ? t('transcribe.pause') : t('common.play')} onClick={() => void toggle()}>
          <Icon name={playing ? 'pause' : 'play'} size={14} />
        </button>
        {timesTogether ? null : <span className="media-preview-time">{clockLabel(position)}</span>}
        <input
          type="range"
          className="media-preview-scrub"
          aria-label={t('transcribe.seek')}
          min={0}
          max={duration || 0}
          step={0.01}
          value={Math.min(position, duration || 0)}
          disabled={failed || duration === 0}
          onChange={(e) => seek(Number(e.currentTarget.value))}
        />
        <span className="media-preview-time">{timesTogether ? `${clockLabel(position)} / ${clockLabel(duration)}` : clockLabel(duration)}</span>
        {failure ? <span className="media-preview-failed">{t(failure === 'unplayable' ? 'media.unplayable' : 'media.missing')}</span> : null}
      </div>
    </div>
  );
}
