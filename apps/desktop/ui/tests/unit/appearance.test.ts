// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DEFAULT_APPEARANCE, DEFAULT_TWEAKS, isLightColor, readTweaks, resolvedAccent, rootLook, sliderLabel } from '../../src/app/appearance/tweaks';
import { darkFor } from '../../src/app/appearance/useAppearance';

describe('stored tweaks', () => {
  it.each([
    ['{"typeScale":"2"}', { typeScale: 1.15 }],
    ['{"typeScale":0.5}', { typeScale: 0.9 }],
    ['{"typeScale":""}', { typeScale: 1 }],
    ['{"radiusScale":"x"}', { radiusScale: 1 }],
    ['{"radiusScale":-1}', { radiusScale: 0 }],
    ['{"accent":["#fff"]}', { accent: DEFAULT_TWEAKS.accent }],
    ['{"accent":["#fff"," "]}', { accent: DEFAULT_TWEAKS.accent }],
    ['{"accent":["#0088ff","#0091ff"]}', { accent: ['#0088ff', '#0091ff'] }],
    ['{"uiFont":"Comic Sans"}', { uiFont: DEFAULT_TWEAKS.uiFont }],
    ['{"density":"compact","collapseSidebar":"yes","sidebarVariant":"bar","dzVariant":"huge"}', { density: 'compact', collapseSidebar: false, sidebarVariant: 'bar', dzVariant: 'dashed' }],
    ['not json', DEFAULT_TWEAKS],
    ['[1,2]', DEFAULT_TWEAKS],
    [null, DEFAULT_TWEAKS],
  ])('%s reads as %j', (text, expected) => expect(readTweaks(text)).toMatchObject(expected));
});

describe('root look', () => {
  const blue = { ...DEFAULT_TWEAKS, accent: ['#0088ff', '#0091ff'] as [string, string] };
  const appearance = { ...DEFAULT_APPEARANCE, accent: '#0088ff' };

  it.each([
    [false, false, '#0088ff'],
    [false, true, '#0088ff'],
    [true, false, '#0088ff'],
    [true, true, '#0091ff'],
  ])('tweaks on %s, dark %s: accent %s', (enabled, dark, accent) => {
    expect(resolvedAccent(enabled, enabled ? blue : DEFAULT_TWEAKS, dark, appearance)).toBe(accent);
  });

  it.each([
    [true, 0.55, '4.4px', '7.2px', '5px'],
    [false, 0.55, '6.1px', '7.2px', '5px'],
    [true, 1, '8px', '13px', '9px'],
  ])('own frame %s with radius scale %s: window %s, radius %s, small %s', (ownFrame, radiusScale, win, radius, small) => {
    const look = rootLook({ ownFrame, chromeClass: '', dark: false, density: 'comfortable', active: { ...DEFAULT_TWEAKS, radiusScale }, accent: '#2fa663' });
    expect(look.style).toMatchObject({ '--win-radius': win, '--radius': radius, '--radius-sm': small });
  });

  it('classes follow platform, chrome, theme, density and the collapsed sidebar', () => {
    const look = rootLook({ ownFrame: true, chromeClass: 'win-material', dark: true, density: 'compact', active: { ...DEFAULT_TWEAKS, collapseSidebar: true }, accent: '#fff' });
    expect(look.className).toBe('app-root plat-win win-material dark compact sb-collapsed');
    expect(rootLook({ ownFrame: false, chromeClass: '', dark: false, density: 'comfortable', active: DEFAULT_TWEAKS, accent: '#fff' }).className).toBe('app-root plat-mac');
  });

  it.each([
    ['dark', false, true],
    ['light', true, false],
    ['system', true, true],
    ['bogus', false, false],
  ])('theme %s with the system dark %s is dark: %s', (theme, system, dark) => expect(darkFor(theme, system)).toBe(dark));

  it.each([
    ['#ffcc00', true],
    ['#1c1c1e', false],
    ['#0088ff', false],
    ['#fff', true],
    ['rebeccapurple', true],
  ])('%s is light: %s', (color, light) => expect(isLightColor(color)).toBe(light));

  it.each([
    [1, '', '1'],
    [1.05, '×', '1.05×'],
    [0.9, '', '0.90'],
  ])('slider %s%s reads %s', (value, unit, text) => expect(sliderLabel(value, unit)).toBe(text));
});
