import { DropdownMenu, Icon, useI18n } from '../shared';

// The title bar's model settings: the default model and what applies to every workflow.
export function ModelSettingsChip({ defaultModelName }: { defaultModelName: string | null }) {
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
      {() => (
        <div className="cap-panel">
          <div className="cap-panel-model">{defaultModelName ?? t('capPanel.noModel')}</div>
          <div className="cap-panel-sub">{t('capPanel.subtitle')}</div>
        </div>
      )}
    </DropdownMenu>
  );
}
