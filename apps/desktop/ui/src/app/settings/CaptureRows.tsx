import type { TextKey } from '../../shared/i18n';
import { useEffect, useState } from 'react';
import { Icon, invoke, SelectMenu, SettingsRow, Toggle, useI18n } from '../../shared';
import {
  MicrophoneCapture,
  pruneRecordings,
  readMicrophoneDeviceId,
  readRecordingRetention,
  RETENTIONS,
  writeMicrophoneDeviceId,
  writeRecordingRetention,
  type MicrophoneDevice,
  type Retention,
} from '../../shared/capture';
import { useStoredFlag } from '../preferences/useStoredFlag';

const MIN_SCAN_MS = 500;
const RETENTION_KEYS: Record<Retention, TextKey> = {
  never: 'settings.autodelete.never',
  last5: 'settings.autodelete.last5',
  week: 'settings.autodelete.week',
  month: 'settings.autodelete.month',
  quarter: 'settings.autodelete.quarter',
  year: 'settings.autodelete.year',
};
const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// The input device for dictation and live audio; a stored device the list lacks stays chosen.
export function MicrophoneRow() {
  const { t } = useI18n();
  const [devices, setDevices] = useState<MicrophoneDevice[]>([]);
  const [scanning, setScanning] = useState(false);
  const [chosen, setChosen] = useState(readMicrophoneDeviceId);
  const scan = async () => {
    setScanning(true);
    const [list] = await Promise.all([MicrophoneCapture.listDevices().catch(() => []), pause(MIN_SCAN_MS)]);
    setDevices(list);
    setScanning(false);
  };
  useEffect(() => {
    void scan();
  }, []);
  const options = [{ id: '', label: t('settings.micSystemDefault') }, ...devices.map((d) => ({ id: d.id, label: d.label }))];
  if (chosen && !devices.some((d) => d.id === chosen)) options.push({ id: chosen, label: `${chosen} · ${t('settings.micUnavailable')}` });
  return (
    <SettingsRow label={t('settings.micLabel')} desc={t('settings.micDesc')}>
      <SelectMenu
        aria-label={t('settings.micLabel')}
        head={t('settings.micMenuHead')}
        value={chosen}
        options={options}
        onChange={(id) => {
          writeMicrophoneDeviceId(id);
          setChosen(id);
        }}
      />
      <button type="button" className="btn" disabled={scanning} onClick={() => void scan()}>
        <Icon name="refresh" size={14} /> {scanning ? t('settings.micScanning') : t('settings.micRefresh')}
      </button>
    </SettingsRow>
  );
}

// The auto-save switch, and below it, while it is on, the schedule that prunes what it saved.
export function RecordingRows({ disabled }: { disabled: boolean }) {
  const { t } = useI18n();
  const [on, setOn] = useStoredFlag('autoSaveRecording', false);
  const [retention, setRetention] = useState<Retention>(readRecordingRetention);
  return (
    <>
      <SettingsRow label={t('advanced.autoSaveRecording.label')} desc={t('advanced.autoSaveRecording.desc')}>
        <Toggle
          value={on}
          onChange={(next) => {
            setOn(next);
            if (next) void pruneRecordings(invoke);
          }}
        />
      </SettingsRow>
      {on ? (
        <SettingsRow label={t('settings.autoDeleteRecordingLabel')} desc={t('settings.autoDeleteRecordingDesc')} disabled={disabled}>
          <SelectMenu
            aria-label={t('settings.autoDeleteRecordingLabel')}
            disabled={disabled}
            value={retention}
            options={RETENTIONS.map((id) => ({ id, label: t(RETENTION_KEYS[id]) }))}
            onChange={(id) => {
              writeRecordingRetention(id as Retention);
              setRetention(id as Retention);
            }}
          />
        </SettingsRow>
      ) : null}
    </>
  );
}
