// Pull references asked for by deep links: `vestral://install?model=…` (repeatable) or a bare
// reference taken whole; other hosts and unreadable links give nothing.
export function parseDeepLinks(payload: unknown): string[] {
  const items = Array.isArray(payload) ? payload : [payload];
  const pulls: string[] = [];
  for (const item of items) {
    if (typeof item !== 'string') continue;
    const text = item.trim();
    if (!text) continue;
    if (!/^vestral:\/\//i.test(text)) {
      pulls.push(text);
      continue;
    }
    let url: URL;
    try {
      url = new URL(text);
    } catch {
      continue;
    }
    if (url.host.toLowerCase() !== 'install') continue;
    for (const model of url.searchParams.getAll('model')) {
      if (model.trim()) pulls.push(model.trim());
    }
  }
  return pulls;
}
