import { en } from '../../../src/shared/i18n/en';
import { zhCN } from '../../../src/shared/i18n/zh-CN';

// The interface texts of both languages, for flows that run once in each under the browser's
// `locale`.

export type Texts = typeof en;
export const LOCALES: readonly { locale: string; t: Texts }[] = [
  { locale: 'en-US', t: en },
  { locale: 'zh-CN', t: zhCN as Texts },
];

const escaped = (text: string) => text.replace(/[.*+?^$()|[\]\\]/g, '\\$&');
export const fill = (text: string, vars: Record<string, string>) => text.replace(/\{(\w+)\}/g, (_, k: string) => vars[k] ?? `{${k}}`);
// The text with `vars` filled in and any other placeholder (a size, say) matching anything;
// `whole` anchors it to the entire string.
export const pattern = (text: string, vars: Record<string, string>, { whole = true } = {}) => {
  const body = escaped(fill(text, vars)).replace(/\{\w+\}/g, '.+');
  return new RegExp(whole ? `^${body}$` : body);
};
// A name that starts with the text, as a label followed by its hint.
export const startingWith = (text: string) => new RegExp(`^${escaped(text)}`);
