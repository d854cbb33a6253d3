import AxeBuilder from '@axe-core/playwright';
import { expect, test, type Page } from '@playwright/test';

// Serious and critical findings fail; contrast on the design tokens is listed, not changed.
export async function audit(page: Page, where: string, include?: string): Promise<void> {
  const builder = new AxeBuilder({ page });
  const { violations } = await (include ? builder.include(include) : builder).analyze();
  const contrast = violations.filter((v) => v.id === 'color-contrast');
  for (const v of contrast) test.info().annotations.push({ type: 'contrast', description: `${where}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}` });
  const blocking = violations.filter((v) => v.id !== 'color-contrast' && (v.impact === 'serious' || v.impact === 'critical'));
  expect(blocking.map((v) => `${where}: ${v.id} ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`)).toEqual([]);
}
