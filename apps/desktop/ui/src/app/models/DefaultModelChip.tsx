import { useRef, useState } from 'react';
import { DropdownMenu, Icon, MenuItem, useI18n } from '../../shared';
import { latestCall } from '../../shared/replyOrder';
import { SwitchConfirmDialog } from './SwitchConfirmDialog';
import { isAsr, preferredInstalledVariant, type ModelListEntry } from './modelList';
import type { DefaultModelInfo } from './modelSource';
import { idleChipLabel, setDefaultFailureText } from './activation';

export { idleChipLabel, setDefaultFailureText };

// The committed default's pull, else the default variant of the first ASR entry marked default.
export function currentModelId(models: readonly ModelListEntry[], info: DefaultModelInfo | null): string {
  if (info && info.status === 'installed' && info.activation === 'committed') return info.pull ?? info.modelId ?? '';
  return models.find((m) => isAsr(m) && m.isDefault)?.defaultVariant ?? '';
}

interface DefaultModelChipProps {
  models: readonly ModelListEntry[];
  defaultModelInfo: DefaultModelInfo | null;
  showQuant: boolean;
  busySummary: string | null;
  onSetDefault: (pull: string) => Promise<void>;
  onOpenModels: () => void;
}

// The title bar's model picker: the installed ASR models, the current one marked.
export function DefaultModelChip({ models, defaultModelInfo, showQuant, busySummary, onSetDefault, onOpenModels }: DefaultModelChipProps) {
  const { t } = useI18n();
  const [failure, setFailure] = useState<string | null>(null);
  const [pending, setPending] = useState<string | null>(null);
  const picks = useRef(latestCall());
  const choices = models.filter((m) => isAsr(m) && m.installed);
  const currentId = currentModelId(models, defaultModelInfo);
  const current = choices.find((m) => m.id === currentId || m.variants.some((v) => v.pull === currentId));
  const shownVariant = (m: ModelListEntry) => m.variants.find((v) => v.installed && v.pull === currentId) ?? preferredInstalledVariant(m);
  const badge = (m: ModelListEntry) => {
    const quant = shownVariant(m)?.quant;
    return showQuant && quant ? <span className="model-chip-quant">{quant.toUpperCase()}</span> : null;
  };

  if (choices.length === 0) {
    return (
      <button type="button" className="chip model-chip" onClick={onOpenModels}>
        {t('models.noneInstalledCta')}
      </button>
    );
  }
  const pick = (pull: string) => {
    const latest = picks.current();
    setFailure(null);
    onSetDefault(pull).catch((error: unknown) => latest() && setFailure(setDefaultFailureText(error, t)));
  };
  const choose = (pull: string) => (busySummary ? setPending(pull) : pick(pull));
  const idle = idleChipLabel(defaultModelInfo);
  return (
    <>
      <DropdownMenu
        triggerClassName="chip model-chip"
        triggerTitle={current ? undefined : t(idle.title)}
        menuHead={t('models.menuHead')}
        menuLabel={t('models.menuHead')}
        trigger={
          <>
            <Icon name="models" size={14} />
            {current ? (
              <>
                <span>{current.name}</span>
                {badge(current)}
              </>
            ) : (
              <span className="muted">{t(idle.label)}</span>
            )}
            {failure ? (
              <span className="chip-failure" title={failure}>
                {t('models.chip.setDefaultFailed')}
              </span>
            ) : null}
          </>
        }
      >
        {(close) =>
          choices.map((m) => {
            const installed = m.variants.filter((v) => v.installed);
            // Several quantised versions installed: a side menu picks one of them.
            const flyout =
              installed.length > 1 ? (
                <div className="menu quant-flyout" role="menu" aria-label={t('models.chip.quantFlyoutLabel')}>
                  {installed.map((v) => (
                    <MenuItem
                      key={v.pull}
                      selected={v.pull === currentId}
                      onClick={() => {
                        close();
                        choose(v.pull);
                      }}
                    >
                      <span className="mi-name" title={t('models.chip.pickQuant', { quant: v.quant.toUpperCase() })}>
                        {v.quant.toUpperCase()}
                      </span>
                    </MenuItem>
                  ))}
                </div>
              ) : undefined;
            return (
              <MenuItem
                key={m.id}
                selected={installed.some((v) => v.pull === currentId)}
                mainClassName="mi-name"
                trailing={flyout}
                onClick={() => {
                  close();
                  const variant = preferredInstalledVariant(m);
                  if (variant) choose(variant.pull);
                }}
              >
                {m.name}
                {badge(m)}
              </MenuItem>
            );
          })
        }
      </DropdownMenu>
      {pending ? (
        <SwitchConfirmDialog
          onCancel={() => setPending(null)}
          onConfirm={() => {
            const pull = pending;
            setPending(null);
            pick(pull);
          }}
        />
      ) : null}
    </>
  );
}
