import type { Translate } from '../../shared/i18n';
import type { ReactNode } from 'react';
import { FailureNotice, Icon, LINK_SOURCES, openExternalLink, SegmentedControl, SettingsCard, SettingsRow, useI18n } from '../../shared';
import { describeUpdateError } from './updateErrors';
import type { UpdaterState } from './updaterState';
import type { Updater } from './useUpdater';

const SOURCE_PAGE = 'https://github.com/vestral-app/vestral';

function statusText(t: Translate, s: UpdaterState): ReactNode {
  switch (s.phase) {
    case 'checking':
      return t('settings.updates.checking');
    case 'up-to-date':
      return t('settings.updates.upToDate');
    case 'available':
      return t('settings.updates.available', { version: s.version });
    case 'downloading':
      return t('settings.updates.downloading', { pct: s.pct });
    case 'ready':
      return t('settings.updates.ready');
    case 'ahead-of-channel':
      return t('settings.updates.ahead', {
        channel: t(s.channel === 'stable' ? 'settings.updates.channelWordStable' : 'settings.updates.channelWordPreview'),
      });
    case 'error': {
      const failure = describeUpdateError(s.message, 'settings.updates.error', t);
      return <FailureNotice message={failure.message} raw={failure.details} />;
    }
    default:
      return t('settings.updates.idle');
  }
}

function UpdateControl({ updater }: { updater: Updater }) {
  const { t } = useI18n();
  const s = updater.state;
  switch (s.phase) {
    case 'checking':
      return (
        <button type="button" className="btn" disabled>
          {t('settings.updates.checking')}
        </button>
      );
    case 'available':
      return (
        <button type="button" className="btn primary" onClick={() => void updater.start()}>
          {t('advanced.update.now')}
        </button>
      );
    case 'downloading':
      return (
        <div className="about-progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={s.pct} aria-label={t('advanced.update.updating')}>
          <span className="upd-progress-fill" style={{ width: `${s.pct}%` }} />
          <span>{`${s.pct}%`}</span>
        </div>
      );
    case 'ready':
      // From here the restart is the user's own request: no confirmation.
      return (
        <button type="button" className="btn primary" onClick={() => void updater.relaunch()}>
          {t('advanced.update.restart')}
        </button>
      );
    default:
      return (
        <button type="button" className="btn" onClick={() => void updater.check()}>
          <Icon name="refresh" size={14} />
          {t(s.phase === 'error' ? 'advanced.update.retry' : 'settings.updates.check')}
        </button>
      );
  }
}

export function AboutCard({ updater }: { updater: Updater }) {
  const { t } = useI18n();
  return (
    <SettingsCard title={t('settings.about.title')}>
      <SettingsRow label={t('settings.updates.currentVersion', { version: updater.currentVersion })} desc={statusText(t, updater.state)}>
        <UpdateControl updater={updater} />
      </SettingsRow>
      <SettingsRow label={t('settings.about.openSourceLabel')} desc={t('settings.about.openSourceDesc')}>
        <button type="button" className="btn" onClick={() => void openExternalLink(SOURCE_PAGE, LINK_SOURCES.openSource)}>
          <Icon name="external" size={14} />
          {t('settings.about.github')}
        </button>
      </SettingsRow>
    </SettingsCard>
  );
}

export function UpdateChannelRow({ updater }: { updater: Updater }) {
  const { t } = useI18n();
  return (
    <SettingsRow label={t('settings.updates.channelLabel')} desc={t('settings.updates.channelDesc')}>
      <SegmentedControl
        value={updater.channel}
        disabled={updater.state.phase === 'downloading'}
        options={[
          { id: 'stable', label: t('settings.updates.channelStable') },
          { id: 'preview', label: t('settings.updates.channelPreview') },
        ]}
        onChange={(v) => updater.setChannel(v === 'preview' ? 'preview' : 'stable')}
      />
    </SettingsRow>
  );
}
