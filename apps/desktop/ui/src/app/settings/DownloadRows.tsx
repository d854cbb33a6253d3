import { useState } from 'react';
import { FailureNotice, Icon, SettingsCard, SettingsRow, Toggle, useI18n } from '../../shared';
import { useHfToken, useModelsDir, type ChinaAccel } from '../preferences/useDownloadSettings';

export const formatBytes = (n: number) => {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${unit === 0 ? value : value.toFixed(1)} ${units[unit]}`;
};

function HfTokenRow({ present, onSet }: { present: boolean; onSet: (token: string | null) => Promise<string | null> }) {
  const { t } = useI18n();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const [shown, setShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const close = () => {
    setEditing(false);
    setDraft('');
    setShown(false);
    setFailure(null);
  };
  // The pasted token stays in its field until the shell has stored it.
  const save = () => {
    const token = draft.trim();
    if (!token || saving) return;
    setSaving(true);
    setFailure(null);
    void onSet(token).then((refused) => {
      setSaving(false);
      if (refused === null) close();
      else setFailure(refused);
    });
  };
  const remove = () => {
    setFailure(null);
    void onSet(null).then(setFailure);
  };
  let control;
  if (present) {
    control = (
      <>
        <span className="settings-note">{t('advanced.hfTokenSaved')}</span>
        <button type="button" className="btn" onClick={remove}>
          {t('common.remove')}
        </button>
      </>
    );
  } else if (!editing) {
    control = (
      <button type="button" className="btn" onClick={() => setEditing(true)}>
        {t('advanced.hfTokenAdd')}
      </button>
    );
  } else {
    control = (
      <span className="hf-token-editor">
        <input
          type={shown ? 'text' : 'password'}
          aria-label={t('advanced.hfTokenLabel')}
          placeholder={t('advanced.hfTokenPlaceholder')}
          spellCheck={false}
          autoComplete="off"
          value={draft}
          autoFocus
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') save();
            else if (e.key === 'Escape') close();
          }}
        />
        <button type="button" className="btn" onClick={() => setShown((s) => !s)}>
          {t(shown ? 'advanced.hfTokenHide' : 'advanced.hfTokenShow')}
        </button>
        <button type="button" className="btn primary" disabled={!draft.trim() || saving} onClick={save}>
          {t('advanced.hfTokenSave')}
        </button>
        <button type="button" className="icon-btn" aria-label={t('common.cancel')} title={t('common.cancel')} onClick={close}>
          <Icon name="close" size={12} />
        </button>
      </span>
    );
  }
  return (
    <SettingsRow
      label={t('advanced.hfTokenLabel')}
      desc={
        <>
          {t('advanced.hfTokenDesc')}
          {failure ? <FailureNotice className="settings-warn" message={t('common.unexpectedError')} raw={failure} /> : null}
        </>
      }
    >
      {control}
    </SettingsRow>
  );
}

// Where models come from and where they are kept; each change restarts the kernel.
export function DownloadRows({ accel, restartDaemon }: { accel: ChinaAccel; restartDaemon: () => Promise<void> }) {
  const { t } = useI18n();
  const token = useHfToken(restartDaemon);
  const dir = useModelsDir(restartDaemon);
  return (
    <SettingsCard title={t('advanced.modelSection')}>
      <HfTokenRow present={token.hfTokenPresent} onSet={token.onSetHfToken} />
      {accel.showChinaAccel ? (
        <SettingsRow label={t('advanced.chinaAccelLabel')} desc={t('advanced.chinaAccelDesc')}>
          <Toggle value={accel.chinaAccelEnabled} onChange={accel.onChinaAccelChange} />
        </SettingsRow>
      ) : null}
      <SettingsRow
        label={t('advanced.modelsDirLabel')}
        desc={
          <>
            {t('advanced.modelsDirDesc')} <span className="settings-path selectable-content">{dir.modelsDir ?? '…'}</span>
            {dir.migrating && dir.progress ? (
              <span className="settings-progress" role="status">
                {' '}
                {t('advanced.modelsDirProgress', { done: dir.progress.filesDone, total: dir.progress.filesTotal, bytes: formatBytes(dir.progress.bytesDone) })}
              </span>
            ) : null}
            {dir.error ? <FailureNotice className="settings-warn" message={t('advanced.modelsDirFailed')} raw={dir.error} /> : null}
          </>
        }
      >
        <button type="button" className="btn" disabled={dir.migrating} onClick={() => void dir.onChangeModelsDir()}>
          {t(dir.migrating ? 'advanced.modelsDirMigrating' : 'advanced.modelsDirChange')}
        </button>
      </SettingsRow>
    </SettingsCard>
  );
}
