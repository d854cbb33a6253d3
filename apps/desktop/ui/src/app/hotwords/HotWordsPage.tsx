import { useEffect, useRef, useState } from 'react';
import { ConfirmDialog, countKey, dialog, errorText, FailureNotice, fs, Icon, useI18n, useOneAtATime, type TextKey } from '../../shared';
import { useNavigation } from '../NavigationProvider';
import { combinedHotwordSupport } from '../preferences/capabilities';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import { hasHotword, hotwordsFileText, mergeImported, splitHotwords } from './hotwordsText';

const TEXT_FILTER = [{ name: 'Text', extensions: ['txt'] }];
const SHAKE_MS = 600;

// The hot-words list of the preferences: add, remove, clear, import and export as text.
export function HotWordsPage() {
  const { t } = useI18n();
  const { prefs } = usePreferencesFeature();
  const { navigate } = useNavigation();
  const { preferences, status } = prefs;
  const onChange = prefs.handlePreferencesChange;
  const hint = combinedHotwordSupport(prefs.capabilities);
  const onBack = () => navigate('settings');
  const [draft, setDraft] = useState('');
  const [shaking, setShaking] = useState<string | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  // A failure of the shell's file dialogs or file access, in the shell's words under Details.
  const [fileError, setFileError] = useState<{ key: TextKey; raw: string } | null>(null);
  const shakeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // The shake ends with the page: a timer left running would set state on an unmounted page.
  useEffect(() => () => clearTimeout(shakeTimer.current), []);
  const list = preferences.hotwords;
  // The record as it is now: an import finishes after its dialog, when this render's may be old.
  const latest = useRef(preferences);
  latest.current = preferences;
  const save = (hotwords: string[]) => void onChange({ ...latest.current, hotwords });

  const add = () => {
    const word = draft.trim();
    // Until the stored list is in, the shown one is empty: the word waits in the field.
    if (!word || !status.loaded) return;
    setDraft('');
    if (hasHotword(list, word)) {
      const existing = list.find((w) => w.toLocaleLowerCase() === word.toLocaleLowerCase())!;
      setShaking(existing);
      clearTimeout(shakeTimer.current);
      shakeTimer.current = setTimeout(() => setShaking(null), SHAKE_MS);
      return;
    }
    save([...list, word]);
  };

  // Import and Export share the guard: with a dialog open, either click is dropped.
  const oneDialog = useOneAtATime();
  const importFile = () => oneDialog(async () => {
    setFileError(null);
    try {
      const picked = await dialog.open({ multiple: false, directory: false, filters: TEXT_FILTER });
      const path = Array.isArray(picked) ? picked[0] : picked;
      if (!path) return;
      const text = new TextDecoder().decode(await fs.readFile(path));
      const imported = splitHotwords(text);
      if (imported.length) save(mergeImported(latest.current.hotwords, imported));
    } catch (error) {
      setFileError({ key: 'hotwords.importFailed', raw: errorText(error) });
    }
  });

  const exportFile = () => oneDialog(async () => {
    setFileError(null);
    try {
      const path = await dialog.save({ defaultPath: 'hot-words.txt', filters: TEXT_FILTER });
      if (!path) return;
      await fs.writeTextFile(path, hotwordsFileText(list));
    } catch (error) {
      setFileError({ key: 'hotwords.exportFailed', raw: errorText(error) });
    }
  });

  const storeFailure = status.errorOnLoad ? ('settings.loadFailed' as const) : ('hotwords.saveFailed' as const);
  const failure = fileError ?? (status.error ? { key: storeFailure, raw: status.error } : null);
  const banner = status.loading ? t('hotwords.loading') : status.saving ? t('hotwords.saving') : null;
  const importButton = (
    <button type="button" className="btn" title={t('hotwords.importHint')} onClick={() => void importFile()}>
      <Icon name="upload" size={14} />
      {t('hotwords.import')}
    </button>
  );

  return (
    <div className="hotwords-page">
      <button type="button" className="link-btn hotwords-back" onClick={onBack}>
        <Icon name="arrowRight" size={14} style={{ transform: 'scaleX(-1)' }} />
        {t('nav.settings')}
      </button>
      <h1 className="page-title">{t('hotwords.title')}</h1>
      <p className="page-subtitle">{t('hotwords.subtitle')}</p>
      {banner ? (
        <p className="hotwords-banner" role="status">
          {banner}
        </p>
      ) : failure ? (
        <FailureNotice className="hotwords-banner" role="status" message={t(failure.key)} raw={failure.raw} />
      ) : null}
      <div className="hotwords-input">
        <input
          type="text"
          aria-label={t('hotwords.placeholder')}
          placeholder={t('hotwords.placeholder')}
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') add();
            else if (e.key === 'Escape') setDraft('');
          }}
        />
        <button type="button" className="btn primary" disabled={!draft.trim() || !status.loaded} onClick={add}>
          {t('common.add')}
        </button>
      </div>
      {list.length === 0 ? (
        <div className="hotwords-empty">
          <p className="hotwords-empty-title">{t('hotwords.emptyTitle')}</p>
          <p>{t('hotwords.emptyHint')}</p>
          {importButton}
        </div>
      ) : (
        <>
          <div className="hotwords-head">
            <span>{t(countKey('hotwords.ready', list.length), { count: list.length })}</span>
            {importButton}
            <button type="button" className="btn" onClick={() => void exportFile()}>
              <Icon name="export" size={14} />
              {t('hotwords.export')}
            </button>
            <button type="button" className="btn danger" onClick={() => setConfirmClear(true)}>
              {t('hotwords.clearAll')}
            </button>
          </div>
          <ul className="hotwords-tags selectable-content">
            {list.map((word) => (
              <li key={word} className={shaking === word ? 'hotword-tag shake' : 'hotword-tag'}>
                <span>{word}</span>
                <button type="button" className="icon-btn" title={t('common.remove')} aria-label={`${t('common.remove')} ${word}`} onClick={() => save(list.filter((w) => w !== word))}>
                  <Icon name="close" size={12} />
                </button>
              </li>
            ))}
          </ul>
        </>
      )}
      <p className="hotwords-note">{t(hint === 'unsupported' ? 'hotwords.noteUnsupported' : 'hotwords.noteSupported')}</p>
      {confirmClear ? (
        <ConfirmDialog
          title={t('hotwords.clearConfirmTitle')}
          body={t('hotwords.clearConfirmBody', { count: list.length })}
          confirmLabel={t('hotwords.clearAll')}
          onCancel={() => setConfirmClear(false)}
          onConfirm={() => {
            setConfirmClear(false);
            save([]);
          }}
        />
      ) : null}
    </div>
  );
}
