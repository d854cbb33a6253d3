import { cloneElement, isValidElement, type ReactElement, type ReactNode } from 'react';
import { useI18n } from './LocaleProvider';
import type { TextKey, TextVars } from './translate';

type Components = Record<string, ReactElement>;

const TAG_PAIR = /<(\w+)>(.*?)<\/\1>/gs;
const PLACEHOLDER = /\{([A-Za-z0-9]+)\}/g;

// The element with `content` as its children; undefined content keeps the element's own.
function place(element: ReactElement, key: number, content?: string): ReactNode {
  return content === undefined ? cloneElement(element, { key }) : cloneElement(element, { key }, content);
}

// Splits a looked-up text into plain runs and the given elements: tag pairs first (the element
// takes the inner text), then placeholders (the element stands in whole); with neither, every
// given element follows the text, so no supplied action becomes unreachable.
export function renderRich(text: string, components: Components = {}): ReactNode[] {
  const out: ReactNode[] = [];
  let key = 0;
  const given = (name: string) => (Object.hasOwn(components, name) && isValidElement(components[name]) ? components[name] : undefined);
  for (const [pattern, isTag] of [
    [TAG_PAIR, true],
    [PLACEHOLDER, false],
  ] as const) {
    let last = 0;
    let found = false;
    for (const match of text.matchAll(pattern)) {
      found = true;
      if (match.index > last) out.push(text.slice(last, match.index));
      const element = given(match[1] ?? '');
      const plain = isTag ? (match[2] ?? '') : match[0];
      out.push(element ? place(element, key++, isTag ? plain : undefined) : plain);
      last = match.index + match[0].length;
    }
    if (found) {
      if (last < text.length) out.push(text.slice(last));
      return out;
    }
  }
  out.push(text);
  for (const [name, element] of Object.entries(components)) {
    if (!isValidElement(element)) continue;
    out.push(' ');
    out.push(place(element, key++, name));
  }
  return out;
}

export function RichText({ i18nKey, components, vars }: { i18nKey: TextKey; components?: Components; vars?: TextVars }) {
  const { t } = useI18n();
  return <>{renderRich(t(i18nKey, vars), components)}</>;
}
