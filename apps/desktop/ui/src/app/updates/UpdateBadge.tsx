import { Icon, useI18n } from '../../shared';
import type { Updater } from './useUpdater';

// The sidebar's notice of an offered, downloading or installed update; opens the dialog.
export function UpdateBadge({ updater }: { updater: Updater }) {
  const { t } = useI18n();
  const s = updater.state;
  if (s.phase !== 'available' && s.phase !== 'downloading' && s.phase !== 'ready') return null;
  const title = t(s.phase === 'downloading' ? 'advanced.update.windowsAutoRestartShort' : s.phase === 'ready' ? 'advanced.update.done' : 'advanced.update.available');
  const tooltip = s.phase === 'downloading' ? t('advanced.update.windowsAutoRestart') : title;
  return (
    <button type="button" className="sb-update" title={tooltip} aria-label={tooltip} onClick={() => updater.setOpen(true)}>
      <span className="sb-update-glyph">
        <Icon name="leaf" size={16} />
      </span>
      <span className="sb-update-text">
        <span className="sb-update-title">{title}</span>
        <span className="sb-update-sub">{s.phase === 'downloading' ? `${s.pct}%` : s.version}</span>
      </span>
    </button>
  );
}
