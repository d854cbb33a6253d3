import { DropdownMenu, Icon, Toggle, useI18n } from '../shared';
import { LanguagePicker } from './language/LanguagePicker';
import { baseCode, languageDescription, languageLabel, languageSpec, type LanguageLabels, type LanguageModel } from './language/languageModes';
import { setLiveInsert, setLiveStream } from './dictation/dictationSettings';
import { useLiveSwitches } from './dictation/useLiveSwitches';
import { punctuationFits } from './models/punctuation';
import type { Support } from './preferences/capabilities';

interface ModelSettingsChipProps {
  defaultModelName: string | null;
  // The default model's language fields (null until the model list names it) and the stored choice.
  defaultModel: (LanguageModel & { emitsPunctuation?: boolean | null }) | null;
  languageLabels: LanguageLabels;
  language: string;
  onLanguageChange: (code: string) => void;
  // The combined hot-word support while the hot-words switch is on; null while it is off.
  hotWords: Support | null;
  onOpenHotwords: () => void;
  // The punctuation switch; unavailable when the catalogue has no punctuation pack, held while
  // a pack installs.
  punctuation: { enabled: boolean; available: boolean; installing?: boolean; onChange: (on: boolean) => void };
  // The kernel streams partial results in step with the audio: the live dictation switches apply.
  realtimeFrameSync?: boolean;
}

function LiveDictationRows() {
  const { t } = useI18n();
  const live = useLiveSwitches();
  return (
    <>
      <p className="cap-panel-note">{t('dictate.realtimeNote')}</p>
      <div className="cap-panel-row">
        <div>
          <div className="sr-label">{t('dictate.liveStreamLabel')}</div>
          <div className="sr-desc">{t('dictate.liveStreamDesc')}</div>
        </div>
        <Toggle aria-label={t('dictate.liveStreamLabel')} value={live.liveStream} onChange={setLiveStream} />
      </div>
      <div className="cap-panel-row">
        <div>
          <div className="sr-label">{t('dictate.liveInsertLabel')}</div>
          <div className="sr-desc">{t('dictate.liveInsertDesc')}</div>
        </div>
        <Toggle aria-label={t('dictate.liveInsertLabel')} value={live.liveInsert} disabled={!live.liveStream} onChange={setLiveInsert} />
      </div>
    </>
  );
}

// The title bar's model settings: the default model and what applies to every workflow.
export function ModelSettingsChip({
  defaultModelName,
  defaultModel,
  languageLabels,
  language,
  onLanguageChange,
  hotWords,
  onOpenHotwords,
  punctuation,
  realtimeFrameSync = false,
}: ModelSettingsChipProps) {
  const { t, locale } = useI18n();
  const spec = languageSpec(defaultModel, baseCode(locale));
  const description = languageDescription(defaultModel, (code) => languageLabel(code, languageLabels, locale));
  return (
    <DropdownMenu
      triggerClassName="chip cap-chip"
      align="center"
      menuLabel={t('capPanel.button')}
      menuStyle={{ minWidth: 320 }}
      trigger={
        <>
          <Icon name="sliders" size={14} />
          <span>{t('capPanel.button')}</span>
        </>
      }
    >
      {(close) => (
        <div className="cap-panel">
          <div className="cap-panel-model">{defaultModelName ?? t('capPanel.noModel')}</div>
          <div className="cap-panel-sub">{t('capPanel.subtitle')}</div>
          <div className="cap-panel-row">
            <div>
              <div className="sr-label">{t('settings.langLabel')}</div>
              <div className="sr-desc">{t(description.key, description.vars)}</div>
            </div>
            <LanguagePicker aria-label={t('settings.langLabel')} value={language} spec={spec} labels={languageLabels} onChange={onLanguageChange} />
          </div>
          {realtimeFrameSync ? <LiveDictationRows /> : null}
          {hotWords === 'unsupported' ? <p className="cap-panel-note">{t('capPanel.hotwordsUnsupportedNote')}</p> : null}
          {hotWords === 'supported' || hotWords === 'unknown' ? (
            <div className="cap-panel-row">
              <div>
                <div className="sr-label">
                  {t('hotwords.title')} {hotWords === 'unknown' ? <span className="status-pill">{t('dictate.cap.unknown')}</span> : null}
                </div>
                <div className="sr-desc">{t('settings.hotwordsLinkDesc')}</div>
              </div>
              <button
                type="button"
                className="btn"
                onClick={() => {
                  close();
                  onOpenHotwords();
                }}
              >
                {t('settings.manage')}
              </button>
            </div>
          ) : null}
          {punctuationFits(defaultModel) ? (
            <div className="cap-panel-row">
              <div>
                <div className="sr-label">{t('capPanel.punctuationLabel')}</div>
                <div className="sr-desc">
                  {punctuation.available ? t('capPanel.punctuationDesc') : `${t('capPanel.punctuationDesc')} · ${t('capPanel.punctuationUnavailable')}`}
                </div>
              </div>
              <Toggle
                aria-label={t('capPanel.punctuationLabel')}
                disabled={!punctuation.available || punctuation.installing === true}
                value={punctuation.enabled}
                onChange={(on) => {
                  // Turning it on may ask for a download: the menu makes way for that dialog.
                  if (on) close();
                  punctuation.onChange(on);
                }}
              />
            </div>
          ) : null}
        </div>
      )}
    </DropdownMenu>
  );
}
