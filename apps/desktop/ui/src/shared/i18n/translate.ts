import { en } from './en';
import { zhCN } from './zh-CN';

export type TextKey = keyof typeof en;
export type TextVars = Record<string, string | number>;
// What every view and helper that words a text is handed.
export type Translate = (key: TextKey, vars?: TextVars) => string;

const english: Record<string, string> = en;
const DICTIONARIES: Record<string, Record<string, string>> = { en, 'zh-CN': zhCN };

// Fills each {name} with its variable, in the order given; a placeholder without a variable stays.
export function fillPlaceholders(text: string, vars?: TextVars): string {
  if (!vars) return text;
  let out = text;
  for (const [name, value] of Object.entries(vars)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

// A text that came from outside (a kernel or shell message) and names one of ours.
export const isTextKey = (value: unknown): value is TextKey => typeof value === 'string' && Object.hasOwn(en, value);

export function translate(locale: string, key: TextKey, vars?: TextVars): string {
  const dictionary = DICTIONARIES[locale] ?? english;
  const text = dictionary[key] ?? english[key] ?? key;
  return fillPlaceholders(text, vars);
}

// The bases of counted texts: keys that come as a `.one` and `.other` pair.
export type CountBase = { [K in TextKey]: K extends `${infer B}.one` ? (`${B}.other` extends TextKey ? B : never) : never }[TextKey];

// `.one` for a count of exactly 1, `.other` otherwise.
export function countKey(base: CountBase, count: number): TextKey {
  return `${base}.${count === 1 ? 'one' : 'other'}`;
}
