import { compareVersions } from '../updates/semver';

export type DownloadSource = 'china' | 'global' | 'hf-mirror' | 'hf';
export const DOWNLOAD_SOURCES: readonly DownloadSource[] = ['china', 'global', 'hf-mirror', 'hf'];


const CHINA_ZONES = ['asia/shanghai', 'asia/chongqing', 'asia/harbin', 'asia/urumqi', 'asia/hong_kong', 'asia/macau', 'prc'];

// Chinese as the interface language: primary subtag zh with no region, cn, or a hans script.
export function isChineseLocale(language: string): boolean {
  const [primary, region = ''] = language.split(/[.@]/)[0]!.replace(/-/g, '_').toLowerCase().split('_');
  return primary === 'zh' && (region === '' || region === 'cn' || region.startsWith('hans'));
}

export const isChinaTimeZone = (zone: string) => CHINA_ZONES.includes(zone.toLowerCase());

// The switch's first value when nothing is stored: the older setting, else the machine's locale or time zone.
export function initialChinaAccel(legacy: string | null, language: string, zone: string): boolean {
  if (legacy === 'hf') return false;
  if (legacy === 'hf-mirror') return true;
  return isChineseLocale(language) || isChinaTimeZone(zone);
}

const FIRST_ENDPOINT_VERSION = '0.1.18';

// Kernels from 0.1.18 on know the first-party endpoints; older ones (or an unknown version) the mirror.
export function downloadSourceFor(on: boolean, engineVersion: string | null): DownloadSource {
  const modern = engineVersion !== null && compareVersions(engineVersion, FIRST_ENDPOINT_VERSION) >= 0;
  if (modern) return on ? 'china' : 'global';
  return on ? 'hf-mirror' : 'hf';
}

// The older spelling a refused first-party source falls back to once.
export const legacySource = (source: DownloadSource): DownloadSource | null => (source === 'china' ? 'hf-mirror' : source === 'global' ? 'hf' : null);
