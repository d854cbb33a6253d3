import { en } from './en';
import { zhCN } from './zh-CN';

export type TextKey = keyof typeof en;
export type TextVars = Record<string, string | number>;

const english: Record<string, string> = en;
const DICTIONARIES: Record<string, Record<string, string>> = { en, 'zh-CN': zhCN };

// Fills each {name} with its variable, in the order given; a placeholder without a variable stays.
export function fillPlaceholders(text: string, vars?: TextVars): string {
  if (!vars) return text;
  let out = text;
  for (const [name, value] of Object.entries(vars)) out = out.split(`{${name}}`).join(String(value));
  return out;
}

export function translate(locale: string, key: string, vars?: TextVars): string {
  const dictionary = DICTIONARIES[locale] ?? english;
  const text = dictionary[key] ?? english[key] ?? key;
  return fillPlaceholders(text, vars);
}

// `.one` for a count of exactly 1, `.other` otherwise.
export function countKey(base: string, count: number): string {
  return `${base}.${count === 1 ? 'one' : 'other'}`;
}
