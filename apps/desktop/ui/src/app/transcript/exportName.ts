// The file name an export or auto-save gets from its source's name.
const FALLBACK_BASE = 'vestral-transcript';

export function exportBaseName(source: string): string {
  const component = source.trim().replace(/[/\\]+$/, '').split(/[/\\]/).at(-1) ?? '';
  const dot = component.lastIndexOf('.');
  const stem = dot > 0 ? component.slice(0, dot) : component;
  const base = stem
    .replace(/[<>:"/\\|?*\u0000-\u001f]/g, '-')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/[. ]+$/, '');
  return base === '' ? FALLBACK_BASE : base;
}

export const exportFileName = (source: string, extension: string) => `${exportBaseName(source)}.${extension}`;
