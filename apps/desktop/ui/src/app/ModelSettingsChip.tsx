import { DropdownMenu, Icon, useI18n } from '../shared';
import type { Support } from './preferences/capabilities';

interface ModelSettingsChipProps {
  defaultModelName: string | null;
  // The combined hot-word support while the hot-words switch is on; null while it is off.
  hotWords: Support | null;
  onOpenHotwords: () => void;
}

// The title bar's model settings: the default model and what applies to every workflow.
export function ModelSettingsChip({ defaultModelName, hotWords, onOpenHotwords }: ModelSettingsChipProps) {
  const { t } = useI18n();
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
        </div>
      )}
    </DropdownMenu>
  );
}
