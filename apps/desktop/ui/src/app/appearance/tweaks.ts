// The developer-facing appearance record ("tweaks"), kept in local storage, and the root
// element's classes and variables derived from it and the appearance preference.

export type Density = 'comfortable' | 'compact';
export type SidebarVariant = 'pill' | 'bar' | 'solid';
export type DropZoneVariant = 'dashed' | 'card' | 'minimal';

export interface Tweaks {
  accent: [string, string];
  uiFont: string;
  typeScale: number;
  radiusScale: number;
  density: Density;
  collapseSidebar: boolean;
  dzVariant: DropZoneVariant;
  sidebarVariant: SidebarVariant;
}

export interface AppearancePreference {
  theme: 'system' | 'light' | 'dark';
  accent: string;
  density: Density;
}

export const DEFAULT_APPEARANCE: AppearancePreference = { theme: 'system', accent: '#2fa663', density: 'comfortable' };


export const ACCENT_PALETTES: readonly { name: string; pair: [string, string] }[] = [
  { name: 'forest', pair: ['#2fa663', '#34c172'] },
  { name: 'amber', pair: ['#ee6a28', '#f77e40'] },
  { name: 'blue', pair: ['#0088ff', '#0091ff'] },
  { name: 'rose', pair: ['#ff2d55', '#ff375f'] },
  { name: 'violet', pair: ['#cb30e0', '#db34f2'] },
  { name: 'yellow', pair: ['#ffcc00', '#ffd600'] },
  { name: 'graphite', pair: ['#1c1c1e', '#e5e5ea'] },
];

export const FONT_STACKS: readonly { label: string; stack: string }[] = [
  { label: 'System Sans', stack: "ui-sans-serif, system-ui, -apple-system, BlinkMacSystemFont, 'Segoe UI', sans-serif" },
  { label: 'Avenir', stack: 'Avenir Next, Avenir, ui-sans-serif, system-ui, -apple-system, sans-serif' },
  { label: 'Rounded', stack: "ui-rounded, 'SF Pro Rounded', ui-sans-serif, system-ui, -apple-system, sans-serif" },
  { label: 'Serif', stack: "ui-serif, Georgia, Cambria, 'Times New Roman', Times, serif" },
];

export const DEFAULT_TWEAKS: Tweaks = {
  accent: ['#2fa663', '#34c172'],
  uiFont: FONT_STACKS[0]!.stack,
  typeScale: 1,
  radiusScale: 1,
  density: 'comfortable',
  collapseSidebar: false,
  dzVariant: 'dashed',
  sidebarVariant: 'pill',
};

const oneOf = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  allowed.includes(value as T) ? (value as T) : fallback;

function clampedNumber(value: unknown, min: number, max: number, fallback: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN;
  return Number.isFinite(n) ? Math.min(max, Math.max(min, n)) : fallback;
}

const isPair = (v: unknown): v is [string, string] =>
  Array.isArray(v) && v.length === 2 && v.every((c) => typeof c === 'string' && c.trim() !== '');

// Reads the stored record field by field; an absent, unreadable or non-object record is all defaults.
export function readTweaks(text: string | null): Tweaks {
  let raw: unknown;
  try {
    raw = text === null ? null : JSON.parse(text);
  } catch {
    raw = null;
  }
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return { ...DEFAULT_TWEAKS };
  const r = raw as Record<string, unknown>;
  const d = DEFAULT_TWEAKS;
  return {
    accent: isPair(r.accent) ? [r.accent[0], r.accent[1]] : d.accent,
    uiFont: oneOf(r.uiFont, FONT_STACKS.map((f) => f.stack), d.uiFont),
    typeScale: clampedNumber(r.typeScale, 0.9, 1.15, d.typeScale),
    radiusScale: clampedNumber(r.radiusScale, 0, 1.6, d.radiusScale),
    density: oneOf(r.density, ['comfortable', 'compact'] as const, d.density),
    collapseSidebar: typeof r.collapseSidebar === 'boolean' ? r.collapseSidebar : d.collapseSidebar,
    dzVariant: oneOf(r.dzVariant, ['dashed', 'card', 'minimal'] as const, d.dzVariant),
    sidebarVariant: oneOf(r.sidebarVariant, ['pill', 'bar', 'solid'] as const, d.sidebarVariant),
  };
}

export function resolvedAccent(enabled: boolean, tweaks: Tweaks, dark: boolean, appearance: AppearancePreference): string {
  return enabled ? tweaks.accent[dark ? 1 : 0] : appearance.accent;
}

export const sidebarClass = (variant: SidebarVariant) => (variant === 'bar' ? 'sb-bar' : variant === 'solid' ? 'sb-solid' : '');

const px1 = (n: number) => `${Math.round(n * 10) / 10}px`;

export interface RootLook {
  className: string;
  style: Record<string, string>;
}

// The root element's classes and inline variables.
export function rootLook(o: {
  ownFrame: boolean;
  chromeClass: string;
  dark: boolean;
  density: Density;
  active: Tweaks;
  accent: string;
}): RootLook {
  const className = ['app-root', o.ownFrame ? 'plat-win' : 'plat-mac', o.chromeClass, o.dark ? 'dark' : '', o.density === 'compact' ? 'compact' : '', o.active.collapseSidebar ? 'sb-collapsed' : '']
    .filter(Boolean)
    .join(' ');
  const r = o.active.radiusScale;
  return {
    className,
    style: {
      '--accent': o.accent,
      '--ui-font': o.active.uiFont,
      '--type-scale': String(o.active.typeScale),
      '--win-radius': px1((o.ownFrame ? 8 : 11) * r),
      '--radius': px1(13 * r),
      '--radius-sm': px1(9 * r),
    },
  };
}

// Whether a colour is light enough for a dark check mark; unreadable colours count as light.
export function isLightColor(color: string): boolean {
  const hex = color.trim().replace(/^#/, '');
  const full = /^[0-9a-f]{3}$/i.test(hex) ? [...hex].map((c) => c + c).join('') : hex;
  if (!/^[0-9a-f]{6}$/i.test(full)) return true;
  const [r, g, b] = [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as [number, number, number];
  return 299 * r + 587 * g + 114 * b > 148_000;
}

// A slider's value with two decimals, a trailing ".00" dropped, then its unit.
export const sliderLabel = (value: number, unit: string) => `${value.toFixed(2).replace(/\.00$/, '')}${unit}`;

export const samePair = (a: readonly string[], b: readonly string[]) =>
  JSON.stringify(a).toLowerCase() === JSON.stringify(b).toLowerCase();
