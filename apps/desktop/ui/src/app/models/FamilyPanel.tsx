import type { TextKey, Translate } from '../../shared/i18n';
import { useId, useMemo, useState } from 'react';
import { DropdownMenu, Icon, isSafeExternalUrl, LINK_SOURCES, MenuItem, openExternalLink, Toggle, useI18n, useModalFocusTrap } from '../../shared';
import {
  checkpointLabel,
  defaultToggles,
  familyName,
  fitClass,
  nearestAvailable,
  quantAxis,
  recommendedCheckpoint,
  sizeModels,
  variantIn,
  type ModelFamily,
  type Toggles,
} from './families';
import { requiredVersion } from './installGates';
import { isAsr, quantClass, sizeLabel, type ModelListEntry, type ModelVariant } from './modelList';
import { MarqueeValue } from './Marquee';
import { QuantSlider } from './QuantSlider';
import { hasTransfer, TransferControls } from './TransferControls';
import type { TransferState } from './transferStore';

export const HF_BASE = 'https://huggingface.co/';

interface FamilyPanelProps {
  family: ModelFamily;
  filter: string;
  fitGB: number;
  totalMemoryBytes: number | null;
  engineVersion: string | null;
  transfers: TransferState;
  languageLabel: (code: string) => string;
  onClose: () => void;
  onInstall: (model: ModelListEntry, variant: ModelVariant) => void;
  onUse: (variant: ModelVariant) => void;
  onCancel: (pull: string) => void;
  onResume: (pull: string) => void;
}

interface Selection {
  toggles: Toggles;
  size: number;
  quant: string;
}

const QUANT_LABELS = new Map<string, TextKey>([
  ['fp16', 'models.quant.fp16.label'],
  ['q8_0', 'models.quant.q8_0.label'],
  ['q4_k', 'models.quant.q4_k.label'],
  ['q3_k', 'models.quant.q3_k.label'],
]);
export const quantLabel = (quant: string, t: Translate) => {
  const key = QUANT_LABELS.get(quantClass(quant));
  return key ? t(key) : quant.toUpperCase();
};

const FIT_CHIPS: Record<'comfortable' | 'tight' | 'over', TextKey> = { comfortable: 'models.family.fitChip.comfortable', tight: 'models.family.fitChip.tight', over: 'models.family.fitChip.over' };
const FIT_NOTES: Record<'comfortable' | 'tight' | 'over', TextKey | null> = { comfortable: null, tight: 'models.family.fit.tight', over: 'models.family.fit.over' };

// Where the panel opens: a downloading member, else an installed one (with its toggles), else
// the checkpoint recommended for this machine, else the first.
function initialSelection(family: ModelFamily, transfers: TransferState, base: Toggles, totalMemoryBytes: number | null, fitGB: number): Selection {
  const held = (test: (v: ModelVariant) => boolean) => {
    for (const [index, c] of family.checkpoints.entries()) {
      for (const [model, toggles] of [
        [c.model, { englishOnly: false, chineseOptimized: false }],
        [c.english, { englishOnly: true, chineseOptimized: false }],
        [c.chinese, { englishOnly: false, chineseOptimized: true }],
      ] as const) {
        const variant = model?.variants.find(test);
        if (variant) return { toggles, size: index, quant: quantClass(variant.quant) };
      }
    }
    return null;
  };
  const found = held((v) => hasTransfer(transfers, v.pull)) ?? held((v) => v.installed);
  if (found) return found;
  const rec = recommendedCheckpoint(family, base, totalMemoryBytes, fitGB);
  const sizes = sizeModels(family, base);
  if (rec) return { toggles: base, size: Math.max(0, sizes.indexOf(rec.model)), quant: quantClass(rec.variant.quant) };
  return { toggles: base, size: 0, quant: quantAxis(sizes)[0] ?? '' };
}

function releaseMonth(date: string | null, zh: boolean): string {
  const match = date ? /^(\d{4})-(\d{2})/.exec(date) : null;
  if (!match) return '';
  if (zh) return `${match[1]} 年 ${Number(match[2])} 月`;
  return new Date(Date.UTC(Number(match[1]), Number(match[2]) - 1, 1)).toLocaleString('en-US', { month: 'short', year: 'numeric', timeZone: 'UTC' });
}

// Text between double asterisks is bold.
function Emphasised({ text }: { text: string }) {
  return <>{text.split('**').map((part, i) => (i % 2 ? <strong key={i}>{part}</strong> : part))}</>;
}

export function FamilyPanel(props: FamilyPanelProps) {
  const { family, filter, fitGB, totalMemoryBytes, transfers } = props;
  const { t, locale } = useI18n();
  const zh = locale === 'zh-CN';
  const ref = useModalFocusTrap<HTMLDivElement>(props.onClose);
  const titleId = useId();
  const showEnglish = family.hasEnglishOnly && (filter === 'all' || filter === 'en');
  const showChinese = family.hasChineseOptimized && (filter === 'all' || filter === 'zh');
  const [selection, setSelection] = useState<Selection>(() => initialSelection(family, transfers, defaultToggles(family, filter, zh), totalMemoryBytes, fitGB));
  const toggles = { englishOnly: showEnglish && selection.toggles.englishOnly, chineseOptimized: showChinese && selection.toggles.chineseOptimized };
  // eslint-disable-next-line react-hooks/exhaustive-deps -- the toggles object is new each render; its two flags are what counts
  const sizes = useMemo(() => sizeModels(family, toggles), [family, toggles.englishOnly, toggles.chineseOptimized]);
  const quants = useMemo(() => quantAxis(sizes), [sizes]);
  const size = Math.min(selection.size, sizes.length - 1);
  const model = sizes[size]!;
  const available = quants.map((q) => variantIn(model, q) !== undefined);
  const quantIndex = nearestAvailable(available, Math.max(0, quants.indexOf(selection.quant)));
  const quant = quants[quantIndex] ?? '';
  const variant = variantIn(model, quant);
  const rec = recommendedCheckpoint(family, toggles, totalMemoryBytes, fitGB);
  const recSize = rec ? sizes.indexOf(rec.model) : -1;
  const needs = requiredVersion(model, props.engineVersion);
  const flagship = family.flagship;

  const choose = (patch: Partial<Selection>) => setSelection((s) => ({ ...s, toggles, size, quant, ...patch }));

  const fit = variant ? fitClass(variant, fitGB) : 'comfortable';
  const isRecommended = rec !== null && variant !== undefined && rec.variant.pull === variant.pull;
  const languages = family.languages.length;
  const checkpoints = family.checkpoints.map((c) => checkpointLabel(c.model));
  const params = checkpoints.length > 1 ? `${checkpoints[0]} – ${checkpoints[checkpoints.length - 1]}` : checkpointLabel(flagship);
  const licenseLink = flagship.licenseUrl && isSafeExternalUrl(flagship.licenseUrl) ? flagship.licenseUrl : null;
  const range = family.minSizeBytes === family.maxSizeBytes ? sizeLabel(family.minSizeBytes) : `${sizeLabel(family.minSizeBytes)} – ${sizeLabel(family.maxSizeBytes)}`;
  const highlights = zh && flagship.highlightsZh.length ? flagship.highlightsZh : flagship.highlights;
  const languagesText = languages > 1 ? t('models.family.stats.languagesValue').replace('{count}', String(languages)) : props.languageLabel(family.languages[0] ?? '') || flagship.langs;

  return (
    <div className="adv-scrim" onMouseDown={(e) => e.target === e.currentTarget && props.onClose()}>
      <div ref={ref} className="adv-modal family-panel" role="dialog" aria-modal="true" aria-labelledby={titleId} data-testid="family-panel" tabIndex={-1}>
        <div className="family-panel-head">
          <h2 id={titleId} className="adv-title">
            {familyName(family)}
          </h2>
          <button type="button" className="icon-btn" aria-label={t('common.close')} onClick={props.onClose}>
            <Icon name="close" size={16} />
          </button>
        </div>
        <p className="adv-sub">{zh && flagship.descZh ? flagship.descZh : flagship.desc}</p>

        {showEnglish || showChinese ? (
          <div className="family-toggles">
            {(
              [
                [showEnglish, 'englishOnly', 'models.family.englishOnly'],
                [showChinese, 'chineseOptimized', 'models.family.chineseOptimized'],
              ] as const
            ).map(([shown, name, label]) =>
              shown ? (
                <label key={name} className="family-toggle">
                  <span>{t(label)}</span>
                  <Toggle aria-label={t(label)} value={toggles[name]} onChange={(on) => choose({ toggles: { ...toggles, [name]: on } })} />
                </label>
              ) : null,
            )}
          </div>
        ) : null}

        <div className="family-axes">
          {sizes.length > 1 ? (
            <DropdownMenu
              triggerClassName="chip"
              triggerLabel={`${t('models.family.axis.size')}: ${checkpointLabel(model)}`}
              menuHead={t('models.family.axis.size')}
              menuLabel={t('models.family.axis.size')}
              trigger={
                <>
                  <span className="muted">{t('models.family.axis.size')}</span> {checkpointLabel(model)} <Icon name="caret" size={12} />
                </>
              }
            >
              {(close) => (
                <>
                  {recSize >= 0 ? (
                    <MenuItem
                      selected={false}
                      onClick={() => {
                        choose({ size: recSize });
                        close();
                      }}
                    >
                      <span className="mi-name">{checkpointLabel(sizes[recSize]!)}</span>
                      <span className="mi-meta">
                        {t('models.tag.recommended')}
                        {sizes[recSize]!.isDefault ? ` · ${t('models.default')}` : ''}
                      </span>
                    </MenuItem>
                  ) : null}
                  <div className="menu-separator" role="separator" />
                  {sizes.map((m, i) => (
                    <MenuItem
                      key={m.id}
                      selected={i === size}
                      onClick={() => {
                        choose({ size: i });
                        close();
                      }}
                    >
                      <span className="mi-name">{checkpointLabel(m)}</span>
                      {m.installed ? <span className="mi-meta">{t('models.installed')}</span> : null}
                    </MenuItem>
                  ))}
                </>
              )}
            </DropdownMenu>
          ) : null}
          {quants.length > 1 ? (
            <DropdownMenu
              triggerClassName="chip"
              triggerLabel={`${t('models.family.axis.quant')}: ${quantLabel(quant, t)}`}
              menuLabel={t('models.family.axis.quant')}
              menuStyle={{ minWidth: 320 }}
              trigger={
                <>
                  <span className="muted">{t('models.family.axis.quant')}</span> {quantLabel(quant, t)} <Icon name="caret" size={12} />
                </>
              }
            >
              {() => (
                <div className="family-quant">
                  <QuantSlider
                    label={t('models.family.axis.quant')}
                    steps={quants.map((q) => {
                      const v = variantIn(model, q);
                      const marks = [v && rec?.variant.pull === v.pull ? t('models.tag.recommended') : '', v?.installed ? t('models.installed') : '', v?.isDefault ? t('models.default') : ''];
                      return { id: q, label: quantLabel(q, t), marks: marks.filter(Boolean).join(' · ') };
                    })}
                    available={available}
                    index={quantIndex}
                    onChoose={(i) => choose({ quant: quants[i]! })}
                  />
                  <div className="quant-scale">
                    <span>{t('models.family.scale.quantSmaller')}</span>
                    <span>{t('models.family.scale.quantFaithful')}</span>
                  </div>
                  <p className="adv-sub">{t('models.family.quantHelp')}</p>
                </div>
              )}
            </DropdownMenu>
          ) : variant ? (
            <span className="chip static">
              {quantLabel(variant.quant, t)} ({variant.quant.toUpperCase()}) · {checkpointLabel(model)}
            </span>
          ) : null}
        </div>

        {variant ? (
          <div className={`family-fit fit-${fit}`} title={t('models.metric.storageMemoryHint')}>
            <span>
              {t('models.metric.storage')} {variant.size} · {t('models.metric.ram')} {variant.memory || '—'}
            </span>
            <span className="fit-dot" aria-hidden="true" />
            <span className="models-badge" data-fit={fit}>
              {t(FIT_CHIPS[fit])}
            </span>
            {FIT_NOTES[fit] ? <p className="family-fit-note">{t(FIT_NOTES[fit])}</p> : null}
          </div>
        ) : null}

        <div className="family-action">
          {variant && hasTransfer(transfers, variant.pull) ? (
            <TransferControls pull={variant.pull} transfers={transfers} onCancel={props.onCancel} onResume={props.onResume} />
          ) : variant?.installed ? (
            <>
              <span className="models-badge">{t('models.installed')}</span>
              {isAsr(model) ? (
                variant.isDefault ? (
                  <span className="models-badge accent">{t('models.default')}</span>
                ) : (
                  <button type="button" className="btn" onClick={() => props.onUse(variant)}>
                    {t('models.setDefault')}
                  </button>
                )
              ) : null}
            </>
          ) : needs ? (
            <span className="models-badge">{t('models.requiresUpdate', { version: needs })}</span>
          ) : variant ? (
            <button type="button" className="btn primary" onClick={() => props.onInstall(model, variant)}>
              {isRecommended ? t('models.family.installRecommended') : t('models.family.installVersion')}
            </button>
          ) : null}
        </div>

        <dl className="family-stats">
          <div>
            <dt>{t('models.family.stats.publisher')}</dt>
            <MarqueeValue>{flagship.vendor}</MarqueeValue>
          </div>
          <div>
            <dt>{t('models.family.stats.languages')}</dt>
            <MarqueeValue>{languagesText}</MarqueeValue>
          </div>
          <div>
            <dt>{t('models.family.stats.params')}</dt>
            <MarqueeValue>{params}</MarqueeValue>
          </div>
          <div>
            <dt>{t('models.family.stats.license')}</dt>
            <MarqueeValue>{flagship.license || '—'}</MarqueeValue>
          </div>
          <div>
            <dt>{t('models.family.stats.released')}</dt>
            <MarqueeValue>{releaseMonth(family.newestReleaseDate, zh) || '—'}</MarqueeValue>
          </div>
        </dl>

        {(!zh && flagship.overview.length) || highlights.length ? (
          <section className="family-about">
            <h3>{t('models.family.about')}</h3>
            {zh ? null : flagship.overview.map((p, i) => <p key={i}>{<Emphasised text={p} />}</p>)}
            {highlights.length ? (
              <ul>
                {highlights.map((h, i) => (
                  <li key={i}>
                    <Emphasised text={h} />
                  </li>
                ))}
              </ul>
            ) : null}
          </section>
        ) : null}

        {model.hfRepo ? (
          <button type="button" className="btn link" onClick={() => void openExternalLink(`${HF_BASE}${model.hfRepo}`, LINK_SOURCES.familyLink)}>
            {t('models.family.viewOnHf')}
          </button>
        ) : null}

        <section className="family-info">
          <h3>{t('models.family.infoTitle')}</h3>
          <dl>
            <dt>{t('models.family.stats.publisher')}</dt>
            <MarqueeValue>{flagship.vendor}</MarqueeValue>
            <dt>{t('models.family.stats.license')}</dt>
            <MarqueeValue>
              {licenseLink ? (
                <a href={licenseLink} onClick={(e) => (e.preventDefault(), void openExternalLink(licenseLink, LINK_SOURCES.modelLicense))}>
                  {flagship.license || licenseLink}
                </a>
              ) : (
                flagship.license || '—'
              )}
            </MarqueeValue>
            <dt>{t('models.deeplinkConfirmRowSource')}</dt>
            <MarqueeValue>{model.hfRepo ?? '—'}</MarqueeValue>
            <dt>{t('models.family.stats.download')}</dt>
            <MarqueeValue>{family.maxSizeBytes > 0 ? range : '—'}</MarqueeValue>
            <dt>{t('models.family.stats.released')}</dt>
            <MarqueeValue>{releaseMonth(family.newestReleaseDate, zh) || '—'}</MarqueeValue>
            <dt>{t('models.family.stats.languages')}</dt>
            <MarqueeValue>{family.languages.map(props.languageLabel).join(', ') || flagship.langs}</MarqueeValue>
          </dl>
        </section>
      </div>
    </div>
  );
}
