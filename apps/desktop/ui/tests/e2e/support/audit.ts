import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';

// Serious and critical findings fail; contrast on the design tokens is listed, not changed.
// `longText` names a block of plain text whose contrast is not measured: the rule walks every line
// of it (seconds for the licences document) and it takes its colours from the tokens the rest of
// the page shows; every other rule still sees it.
// Only violations are read, so passes and the rest keep one node each instead of a selector and
// markup for every node checked. The pages have no frames: the whole run stays in the page
// (legacy mode), where the default would ship every partial result to a blank page of its own.
// The checker is put into a document once: a later audit of the same document injects an empty
// script in its place (each injection compiled half a megabyte of script again).
export async function audit(page: Page, where: string, include?: string, longText?: string): Promise<void> {
  const builder = async () => {
    const injected = await page.evaluate(() => 'axe' in window);
    const axe = new AxeBuilder({ page, ...(injected ? { axeSource: ';' } : {}) }).setLegacyMode().options({ resultTypes: ['violations'] });
    return include ? axe.include(include) : axe;
  };
  const violations = longText
    ? [
        ...(await (await builder()).disableRules(['color-contrast']).analyze()).violations,
        ...(await (await builder()).withRules(['color-contrast']).exclude(longText).analyze()).violations,
      ]
    : (await (await builder()).analyze()).violations;
  const contrast = violations.filter((v) => v.id === 'color-contrast');
  for (const v of contrast) test.info().annotations.push({ type: 'contrast', description: `${where}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}` });
  const blocking = violations.filter((v) => v.id !== 'color-contrast' && (v.impact === 'serious' || v.impact === 'critical'));
  expect(blocking.map((v) => `${where}: ${v.id} ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
}
