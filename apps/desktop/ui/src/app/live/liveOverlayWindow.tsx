import { useEffect, useState } from 'react';
import { invoke, subscribe, useI18n } from '../../shared';

// The floating captions window, shown and hidden by the main window on every change of its flag.
export function useLiveOverlayWindow(): [boolean, (open: boolean) => void] {
  const [open, setOpen] = useState(false);
  useEffect(() => {
    void invoke('live_overlay_set_visible', { visible: open }).catch((error: unknown) => console.warn('Failed to update live captions overlay window', error));
  }, [open]);
  useEffect(() => subscribe('vestral://live/float-close', () => setOpen(false)), []);
  return [open, setOpen];
}

// Takes the status pill's place while live captions record.
export function RecordingIndicator() {
  const { t } = useI18n();
  return (
    <span className="status-pill live-recording-pill" role="status">
      <span className="live-rec-dot" aria-hidden="true" />
      {t('live.recording')}
    </span>
  );
}
