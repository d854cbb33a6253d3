interface Version {
  core: [number, number, number];
  pre: string[];
}

export function parseVersion(text: string): Version | null {
  const m = /^[vV]?(\d+)\.(\d+)\.(\d+)(?:-([^+]*))?(?:\+.*)?$/.exec(text.trim());
  if (!m) return null;
  const pre = m[4] === undefined ? [] : m[4].split('.');
  if (m[4] !== undefined && pre.some((p) => p === '')) return null;
  return { core: [Number(m[1]), Number(m[2]), Number(m[3])], pre };
}

const numeric = (id: string) => /^\d+$/.test(id);

function comparePre(a: string[], b: string[]): number {
  // A release ranks above any prerelease of its core.
  if (a.length === 0 || b.length === 0) return a.length === b.length ? 0 : a.length === 0 ? 1 : -1;
  for (let i = 0; i < Math.min(a.length, b.length); i++) {
    const x = a[i]!;
    const y = b[i]!;
    if (x === y) continue;
    if (numeric(x) && numeric(y)) return Number(x) < Number(y) ? -1 : 1;
    if (numeric(x) !== numeric(y)) return numeric(x) ? -1 : 1;
    return x < y ? -1 : 1;
  }
  return Math.sign(a.length - b.length);
}

// Semantic Versioning precedence; a version that does not parse compares equal to anything.
export function compareVersions(a: string, b: string): number {
  const x = parseVersion(a);
  const y = parseVersion(b);
  if (!x || !y) return 0;
  for (let i = 0; i < 3; i++) if (x.core[i] !== y.core[i]) return x.core[i]! < y.core[i]! ? -1 : 1;
  return comparePre(x.pre, y.pre);
}

export const isPrerelease = (text: string) => (parseVersion(text)?.pre.length ?? 0) > 0;
