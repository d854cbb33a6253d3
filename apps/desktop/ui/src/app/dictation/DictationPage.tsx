import type { TextKey } from '../../shared/i18n';
import { useState, useSyncExternalStore } from 'react';
import { Icon, isMac, SelectMenu, SettingsCard, SettingsRow, Toggle, useI18n } from '../../shared';
import { useDaemon } from '../daemon/DaemonProvider';
import { useNavigation } from '../NavigationProvider';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import {
  AUTO_SEND_MODES,
  CLIPBOARD_MODES,
  PASTE_MODES,
  readAutoSend,
  readClipboardMode,
  readPasteMode,
  readStripPunct,
  writeAutoSend,
  writeClipboardMode,
  writePasteMode,
  writeStripPunct,
  type AutoSendMode,
  type ClipboardMode,
  type PasteMode,
} from './dictationSettings';
import { readDictationProfile, setDictationTransform, subscribeDictationProfile } from './dictationTransform';
import { DictationTutorial } from './DictationTutorial';
import { shortcutDisplayLine } from './shortcutKeys';
import { ShortcutRecorder } from './ShortcutRecorder';
import { useLiveSwitches } from './useLiveSwitches';
import './dictation.css';


const AUTO_SEND_KEY: Record<AutoSendMode, TextKey> = {
  off: 'dictate.autosend.off',
  enter: 'dictate.autosend.enter',
  'cmd-enter': 'dictate.autosend.cmdEnter',
  'ctrl-enter': 'dictate.autosend.ctrlEnter',
};

const PASTE_KEY: Record<PasteMode, TextKey> = { direct: 'dictate.paste.direct', clipboard: 'dictate.paste.clipboard', none: 'dictate.paste.none' };
const CLIPBOARD_KEY: Record<ClipboardMode, TextKey> = { ignore: 'dictate.clipboard.ignore', copy: 'dictate.clipboard.copy' };

// A setting written to storage at once and held here for the view.
function useDeviceSetting<T>(read: () => T, write: (value: T) => void): [T, (value: T) => void] {
  const [value, setValue] = useState(read);
  return [
    value,
    (next: T) => {
      setValue(next);
      write(next);
    },
  ];
}

// Outside Apple platforms nothing is granted per application, so the setup steps are always met
// and the page opens on the tutorial.
export function DictationPage() {
  const { t } = useI18n();
  const { prefs } = usePreferencesFeature();
  const { preferences, capabilities } = prefs;
  const onPreferencesChange = prefs.patchPreferences;
  const { noModel: noModelGuidance, runtimeModelUnavailable } = useDaemon();
  const { navigate } = useNavigation();
  const onOpenModels = () => navigate('models');
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [strip, setStrip] = useDeviceSetting(readStripPunct, writeStripPunct);
  const [autoSend, setAutoSend] = useDeviceSetting(readAutoSend, writeAutoSend);
  const [paste, setPaste] = useDeviceSetting(readPasteMode, writePasteMode);
  const [clipboard, setClipboard] = useDeviceSetting(readClipboardMode, writeClipboardMode);
  const live = useLiveSwitches();
  const translating = useSyncExternalStore(subscribeDictationProfile, readDictationProfile) !== null;
  const typesLive = capabilities.realtimeFrameSync && live.liveStream && live.liveInsert;
  const shortcut = preferences.dictationShortcut;
  const line = shortcutDisplayLine(shortcut, t);
  const ptt = preferences.pushToTalk;

  return (
    <>
      <h1 className="page-title">{t('dictate.title')}</h1>
      <p className="page-subtitle">{t('dictate.subtitle')}</p>
      {(noModelGuidance || runtimeModelUnavailable) && onOpenModels ? (
        <button type="button" className="no-model-banner standalone" onClick={onOpenModels}>
          <Icon name="models" size={16} /> {t(runtimeModelUnavailable ? 'models.runtimeUnavailableCta' : 'models.noneInstalledCta')}
        </button>
      ) : null}
      <div className="dct-hero">
        <div className="dct-hero-head">
          <h2>{t('dictate.tut.title')}</h2>
          <p>{t('dictate.tut.subtitle', { shortcut: line })}</p>
        </div>
        <DictationTutorial shortcutLine={line} />
      </div>
      <button
        type="button"
        className={settingsOpen ? 'dct-settings-toggle on' : 'dct-settings-toggle'}
        aria-expanded={settingsOpen}
        onClick={() => setSettingsOpen((o) => !o)}
      >
        <Icon name="sliders" size={16} />
        <span>{t('dictate.settingsToggle')}</span>
        <Icon name="caret" size={14} className="dct-settings-caret" />
      </button>
      {settingsOpen ? (
        <div className="dct-settings">
          <SettingsCard title={t('dictate.cardTrigger')}>
            <SettingsRow label={t('dictate.shortcutLabel')} desc={t(ptt ? 'dictate.shortcutDescHold' : 'dictate.shortcutDescPress')}>
              <ShortcutRecorder
                value={shortcut}
                onChange={(tokens) => onPreferencesChange({ dictationShortcut: tokens })}
                recordingLabel={t('dictate.recording')}
                changeLabel={t('dictate.changeShortcut')}
                cancelLabel={t('dictate.cancelShortcut')}
                conflictHint={t('dictate.shortcutConflictHint')}
              />
            </SettingsRow>
            <SettingsRow label={t('dictate.pttLabel')} desc={t(ptt ? 'dictate.pttDescHold' : 'dictate.pttDescPress')}>
              <Toggle value={ptt} onChange={(on) => onPreferencesChange({ pushToTalk: on })} />
            </SettingsRow>
          </SettingsCard>
          <SettingsCard title={t('dictate.cardProcessing')}>
            <SettingsRow label={t('textTransform.dictationToggle')} desc={t('textTransform.dictationToggleDesc')}>
              <Toggle value={translating} onChange={setDictationTransform} />
            </SettingsRow>
            <SettingsRow label={t('dictate.stripLabel')} desc={t('dictate.stripDesc')}>
              <Toggle value={strip} onChange={setStrip} />
            </SettingsRow>
            <SettingsRow label={t('dictate.autoSendLabel')} desc={t('dictate.autoSendDesc')}>
              <SelectMenu
                aria-label={t('dictate.autoSendLabel')}
                minWidth={180}
                value={autoSend}
                options={AUTO_SEND_MODES.filter((m) => m !== 'cmd-enter' || isMac).map((m) => ({ id: m, label: t(AUTO_SEND_KEY[m]) }))}
                onChange={(id) => setAutoSend(id as AutoSendMode)}
              />
            </SettingsRow>
            <SettingsRow label={t('dictate.insertLabel')} desc={t('dictate.insertDesc')} disabled={typesLive}>
              <SelectMenu
                aria-label={t('dictate.insertLabel')}
                minWidth={190}
                disabled={typesLive}
                value={typesLive ? 'direct' : paste}
                options={PASTE_MODES.map((m) => ({ id: m, label: t(PASTE_KEY[m]) }))}
                onChange={(id) => setPaste(id as PasteMode)}
              />
            </SettingsRow>
            <SettingsRow label={t('dictate.clipboardLabel')} desc={t('dictate.clipboardDesc')}>
              <SelectMenu
                aria-label={t('dictate.clipboardLabel')}
                minWidth={230}
                value={clipboard}
                options={CLIPBOARD_MODES.map((m) => ({ id: m, label: t(CLIPBOARD_KEY[m]) }))}
                onChange={(id) => setClipboard(id as ClipboardMode)}
              />
            </SettingsRow>
          </SettingsCard>
        </div>
      ) : null}
    </>
  );
}
