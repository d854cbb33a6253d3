import { compareVersions, parseVersion } from '../updates/semver';
import type { ModelListEntry } from './modelList';

// The newer engine a model needs: the highest of its readable minimum versions above the
// running engine's; none when both are met or the engine's version is unknown.
export function requiredVersion(model: Pick<ModelListEntry, 'minCliVersion' | 'minCoreVersion'>, engineVersion: string | null): string | null {
  if (!engineVersion || !parseVersion(engineVersion)) return null;
  const above = [model.minCliVersion, model.minCoreVersion].filter((v): v is string => v !== null && parseVersion(v) !== null && compareVersions(v, engineVersion) > 0);
  return above.reduce<string | null>((top, v) => (top === null || compareVersions(v, top) > 0 ? v : top), null);
}
