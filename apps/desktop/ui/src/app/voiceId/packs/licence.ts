import { readJson, writeJson, writeSetting, type SettingName } from '../../../shared';

// The user's non-commercial licence tick and activation, per pack id, kept as sorted id arrays.

function read(name: SettingName): string[] {
  const value = readJson(name);
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

function write(name: SettingName, ids: ReadonlySet<string>): void {
  if (ids.size === 0) writeSetting(name, null);
  else writeJson(name, [...ids].sort());
}

function update(name: SettingName, id: string, on: boolean): void {
  const ids = new Set(read(name));
  if (on) ids.add(id);
  else ids.delete(id);
  write(name, ids);
}

export const acknowledgedLicences = () => new Set([...read('segmenterAcknowledged'), ...read('segmenterConsentV1')]);
export const activatedSegmenters = () => new Set(read('segmenterActivated'));
export const acknowledgeLicence = (id: string) => update('segmenterAcknowledged', id, true);
export const setSegmenterActivated = (id: string, on: boolean) => update('segmenterActivated', id, on);
