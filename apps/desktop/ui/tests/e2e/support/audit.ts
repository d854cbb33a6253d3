import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';

// Serious and critical findings fail; contrast on the design tokens is listed, not changed.
// `longText` names a block of plain text whose contrast is not measured: the rule walks every line
// of it (seconds for the licences document) and it takes its colours from the tokens the rest of
// the page shows; every other rule still sees it.
export async function audit(page: Page, where: string, include?: string, longText?: string): Promise<void> {
  const builder = () => (include ? new AxeBuilder({ page }).include(include) : new AxeBuilder({ page }));
  const violations = longText
    ? [
        ...(await builder().disableRules(['color-contrast']).analyze()).violations,
        ...(await builder().withRules(['color-contrast']).exclude(longText).analyze()).violations,
      ]
    : (await builder().analyze()).violations;
  const contrast = violations.filter((v) => v.id === 'color-contrast');
  for (const v of contrast) test.info().annotations.push({ type: 'contrast', description: `${where}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}` });
  const blocking = violations.filter((v) => v.id !== 'color-contrast' && (v.impact === 'serious' || v.impact === 'critical'));
  expect(blocking.map((v) => `${where}: ${v.id} ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
}
