import type { TextKey } from '../../shared/i18n';
import { useId, useRef, useState, type PointerEvent, type ReactNode } from 'react';
import { Icon, SegmentedControl, Toggle, useI18n } from '../../shared';
import { ACCENT_PALETTES, FONT_STACKS, isLightColor, samePair, sliderLabel, type Tweaks } from './tweaks';

interface TweaksPanelProps {
  tweaks: Tweaks;
  setTweak: <K extends keyof Tweaks>(field: K, value: Tweaks[K]) => void;
  open: boolean;
  onOpenChange: (open: boolean) => void;
}

const EDGE = 8;

// The panel's place, kept while the page lives: its distance from the right and bottom edges.
let offset = { right: 16, bottom: 16 };

function Field({ label, children, labelFor }: { label: string; children: ReactNode; labelFor?: string }) {
  return (
    <div className="twk-field">
      {labelFor ? (
        <label className="twk-label" htmlFor={labelFor}>
          {label}
        </label>
      ) : (
        <div className="twk-label">{label}</div>
      )}
      {children}
    </div>
  );
}

function Slider({ label, value, min, max, step, unit, onChange }: { label: string; value: number; min: number; max: number; step: number; unit: string; onChange: (v: number) => void }) {
  const id = useId();
  return (
    <Field label={label} labelFor={id}>
      <div className="twk-slider">
        <input id={id} type="range" min={min} max={max} step={step} value={value} onChange={(e) => onChange(Number(e.target.value))} />
        <span className="twk-value">{sliderLabel(value, unit)}</span>
      </div>
    </Field>
  );
}

export function TweaksPanel({ tweaks, setTweak, open, onOpenChange }: TweaksPanelProps) {
  const { t } = useI18n();
  const [place, setPlace] = useState(offset);
  const drag = useRef<{ x: number; y: number; right: number; bottom: number } | null>(null);
  const titleId = useId();

  if (!open) {
    const title = `${t('tweaks.title')} (Ctrl+Shift+T)`;
    return (
      <button type="button" className="twk-fab" title={title} aria-label={title} onClick={() => onOpenChange(true)}>
        <Icon name="sliders" size={18} />
      </button>
    );
  }

  const onDown = (e: PointerEvent<HTMLDivElement>) => {
    if ((e.target as Element).closest('button')) return;
    drag.current = { x: e.clientX, y: e.clientY, right: place.right, bottom: place.bottom };
    e.currentTarget.setPointerCapture?.(e.pointerId);
  };
  const onMove = (e: PointerEvent<HTMLDivElement>) => {
    const d = drag.current;
    if (!d) return;
    offset = { right: Math.max(EDGE, d.right - (e.clientX - d.x)), bottom: Math.max(EDGE, d.bottom - (e.clientY - d.y)) };
    setPlace(offset);
  };
  const onUp = () => {
    drag.current = null;
  };

  const segmented = (field: 'density' | 'sidebarVariant' | 'dzVariant', label: TextKey, options: [string, TextKey][]) => (
    <Field label={t(label)}>
      <SegmentedControl
        aria-label={t(label)}
        value={tweaks[field]}
        options={options.map(([id, key]) => ({ id, label: t(key) }))}
        onChange={(v) => setTweak(field, v as never)}
      />
    </Field>
  );

  return (
    <section className="twk-panel" role="dialog" aria-labelledby={titleId} style={{ right: place.right, bottom: place.bottom }}>
      <div className="twk-hd" onPointerDown={onDown} onPointerMove={onMove} onPointerUp={onUp}>
        <h2 id={titleId}>{t('tweaks.title')}</h2>
        <button type="button" className="twk-x" aria-label={t('tweaks.close')} title={t('tweaks.close')} onClick={() => onOpenChange(false)}>
          <Icon name="close" size={14} />
        </button>
      </div>
      <div className="twk-body">
        <div className="twk-sect">
          <h3>{t('tweaks.sectionTheme')}</h3>
          <Field label={t('tweaks.accent')}>
            <div className="twk-chips" role="radiogroup" aria-label={t('tweaks.accent')}>
              {ACCENT_PALETTES.map((p) => {
                const on = samePair(p.pair, tweaks.accent);
                return (
                  <button
                    key={p.name}
                    type="button"
                    role="radio"
                    aria-checked={on}
                    aria-label={p.name}
                    title={p.name}
                    className="twk-chip"
                    style={{ background: p.pair[0] }}
                    onClick={() => setTweak('accent', p.pair)}
                  >
                    <span className="twk-chip-dot" style={{ background: p.pair[1] }} />
                    {on ? (
                      <Icon name="check" size={12} stroke={2.4} style={{ color: isLightColor(p.pair[0]) ? 'rgba(0,0,0,.78)' : '#fff' }} />
                    ) : null}
                  </button>
                );
              })}
            </div>
          </Field>
        </div>
        <div className="twk-sect">
          <h3>{t('tweaks.sectionTypography')}</h3>
          <FontField value={tweaks.uiFont} label={t('tweaks.font')} onChange={(v) => setTweak('uiFont', v)} />
          <Slider label={t('tweaks.textSize')} value={tweaks.typeScale} min={0.9} max={1.15} step={0.01} unit="" onChange={(v) => setTweak('typeScale', v)} />
        </div>
        <div className="twk-sect">
          <h3>{t('tweaks.sectionShape')}</h3>
          <Slider label={t('tweaks.cornerRadius')} value={tweaks.radiusScale} min={0} max={1.6} step={0.05} unit="×" onChange={(v) => setTweak('radiusScale', v)} />
        </div>
        <div className="twk-sect">
          <h3>{t('tweaks.sectionLayout')}</h3>
          {segmented('density', 'tweaks.density', [
            ['comfortable', 'tweaks.option.comfortable'],
            ['compact', 'tweaks.option.compact'],
          ])}
          <Field label={t('tweaks.collapseSidebar')}>
            <Toggle aria-label={t('tweaks.collapseSidebar')} value={tweaks.collapseSidebar} onChange={(v) => setTweak('collapseSidebar', v)} />
          </Field>
          {segmented('sidebarVariant', 'tweaks.sidebarActive', [
            ['pill', 'tweaks.option.pill'],
            ['bar', 'tweaks.option.bar'],
            ['solid', 'tweaks.option.solid'],
          ])}
          {segmented('dzVariant', 'tweaks.dropZone', [
            ['dashed', 'tweaks.option.dashed'],
            ['card', 'tweaks.option.card'],
            ['minimal', 'tweaks.option.minimal'],
          ])}
        </div>
      </div>
    </section>
  );
}

function FontField({ value, label, onChange }: { value: string; label: string; onChange: (v: string) => void }) {
  const id = useId();
  return (
    <Field label={label} labelFor={id}>
      <select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
        {FONT_STACKS.map((f) => (
          <option key={f.label} value={f.stack}>
            {f.label}
          </option>
        ))}
      </select>
    </Field>
  );
}
