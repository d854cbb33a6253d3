import { isObject } from '../../shared/isObject';
import { readSetting, SETTINGS, writeSetting, type SettingName } from '../../shared/localSettings';

// Text-service profiles: which provider translates or polishes recognised text, and how.
export const PROVIDER_KINDS = [
  'google_free',
  'google_cloud',
  'microsoft_free',
  'microsoft_azure',
  'openai_compatible',
  'apple_translation',
] as const;
export type ProviderKind = (typeof PROVIDER_KINDS)[number];
export type TextOperation = 'translate' | 'polish';
export type Workflow = 'file' | 'dictation' | 'live';

export const FREE_KINDS: readonly ProviderKind[] = ['google_free', 'microsoft_free'];
export const OFFICIAL_KINDS: readonly ProviderKind[] = ['google_cloud', 'microsoft_azure'];

// What a provider is asked to do and where: a stored profile's and an executor request's fields.
export interface ProviderSettings {
  operation: TextOperation;
  provider: ProviderKind;
  sourceLanguage?: string;
  targetLanguage?: string;
  endpoint?: string;
  model?: string;
  region?: string;
  credentialRef?: string;
  instruction?: string;
}

export interface TextProfile extends ProviderSettings {
  id: string;
  label: string;
}

const WORKFLOW_SETTINGS: Record<Workflow, SettingName> = { file: 'textFileProfile', dictation: 'textDictationProfile', live: 'textLiveProfile' };
export const PROFILES_KEY = SETTINGS.textProfiles.key;
export const DEFAULT_PROFILE_KEY = SETTINGS.textDefaultProfile.key;
export const WORKFLOW_KEYS: Record<Workflow, string> = {
  file: SETTINGS.textFileProfile.key,
  dictation: SETTINGS.textDictationProfile.key,
  live: SETTINGS.textLiveProfile.key,
};
export const PROFILES_CHANGED = 'vestral:text-transform-profiles-changed';
export const DEFAULT_CHANGED = 'vestral:default-translation-profile-changed';
export const WORKFLOW_CHANGED = 'vestral:text-transform-workflow-profile-changed';

export const MICROSOFT_FREE_ID = 'microsoft-free-translate';
export const GOOGLE_FREE_ID = 'google-free-translate';
export const APPLE_ID = 'apple-system-translate';

export const BUILTIN_PROFILES: readonly TextProfile[] = [
  { id: MICROSOFT_FREE_ID, label: 'Microsoft Translator', operation: 'translate', provider: 'microsoft_free', sourceLanguage: 'auto', targetLanguage: 'zh-Hans' },
  { id: GOOGLE_FREE_ID, label: 'Google Translate', operation: 'translate', provider: 'google_free', sourceLanguage: 'auto', targetLanguage: 'zh-CN' },
  { id: APPLE_ID, label: 'Apple Translation', operation: 'translate', provider: 'apple_translation', sourceLanguage: 'auto', targetLanguage: 'zh-Hans' },
];
const builtinOf = new Map(BUILTIN_PROFILES.map((p) => [p.id, p]));

export const INVALID_PROFILE = 'Text transform profile is invalid.';

export const isProfileId = (value: unknown): value is string => typeof value === 'string' && /^[A-Za-z0-9._-]{1,64}$/.test(value);

const OPTIONAL_FIELDS = ['sourceLanguage', 'targetLanguage', 'endpoint', 'model', 'region', 'credentialRef', 'instruction'] as const;

// An optional text field: absent (undefined), a trimmed value, or null when it breaks the rule.
function optionalText(value: unknown, limit: number): string | undefined | null {
  if (value === undefined || value === null || value === '') return undefined;
  if (typeof value !== 'string') return null;
  const trimmed = value.trim();
  return trimmed === '' || trimmed.length > limit ? null : trimmed;
}

// The profile in its stored form, or null when it breaks any rule.
export function normaliseProfile(value: unknown): TextProfile | null {
  if (!isObject(value) || !isProfileId(value.id)) return null;
  const provider = value.provider as ProviderKind;
  if (!PROVIDER_KINDS.includes(provider)) return null;
  const operation = value.operation;
  if (operation !== 'translate' && !(operation === 'polish' && provider === 'openai_compatible')) return null;
  if (typeof value.label !== 'string') return null;
  let label = value.label.trim();
  if (label === '' || label.length > 120) return null;
  const builtin = builtinOf.get(value.id);
  if (builtin && builtin.provider === provider) label = builtin.label;
  const profile: TextProfile = { id: value.id, label, operation, provider };
  for (const field of OPTIONAL_FIELDS) {
    const text = optionalText(value[field], field === 'instruction' ? 4096 : 2048);
    if (text === null) return null;
    if (text !== undefined) profile[field] = text;
  }
  if (operation === 'translate' && !profile.targetLanguage) return null;
  if (provider === 'openai_compatible' && (!profile.endpoint || !profile.model)) return null;
  if (provider === 'microsoft_azure' && !profile.region) return null;
  return profile;
}

const announce = (name: string, detail?: unknown) => window.dispatchEvent(new CustomEvent(name, { detail }));

export function loadProfiles(): TextProfile[] {
  let stored: unknown;
  try {
    stored = JSON.parse(readSetting('textProfiles') ?? '');
  } catch {
    stored = undefined;
  }
  const profiles = Array.isArray(stored) ? stored.map(normaliseProfile).filter((p): p is TextProfile => p !== null) : [];
  return profiles.length > 0 ? profiles : BUILTIN_PROFILES.map((p) => ({ ...p }));
}

export function saveProfiles(profiles: readonly unknown[]): TextProfile[] {
  const checked = profiles.map(normaliseProfile);
  if (checked.some((p) => p === null)) throw new Error(INVALID_PROFILE);
  writeSetting('textProfiles', JSON.stringify(checked));
  announce(PROFILES_CHANGED);
  return checked as TextProfile[];
}

// The kinds the user configures: an official service with its key, or a chat service of their choosing.
export const CONFIGURED_KINDS: readonly ProviderKind[] = ['google_cloud', 'microsoft_azure', 'openai_compatible'];
export const isConfiguredProfile = (profile: TextProfile) => CONFIGURED_KINDS.includes(profile.provider);

// What the Settings card offers: the three built-in ids with their own provider, and the user's
// own translating services once their key is saved.
export function isSelectableTranslation(profile: TextProfile): boolean {
  if (profile.operation !== 'translate') return false;
  if (isConfiguredProfile(profile)) return profile.credentialRef !== undefined;
  const builtin = builtinOf.get(profile.id);
  return builtin !== undefined && builtin.provider === profile.provider;
}

export function selectableServices(profiles: readonly TextProfile[], appleAvailable: boolean): TextProfile[] {
  return profiles.filter((p) => isSelectableTranslation(p) && (appleAvailable || p.provider !== 'apple_translation'));
}

export function defaultTranslationProfile(profiles: readonly TextProfile[] = loadProfiles()): TextProfile | null {
  const choices = profiles.filter((p) => isSelectableTranslation(p) && p.provider !== 'apple_translation');
  const stored = readSetting('textDefaultProfile');
  return choices.find((p) => p.id === stored) ?? choices.find((p) => p.id === MICROSOFT_FREE_ID) ?? choices[0] ?? null;
}

export function setDefaultTranslationProfile(id: string | null): void {
  const value = isProfileId(id) ? id : null;
  writeSetting('textDefaultProfile', value);
  announce(DEFAULT_CHANGED, { profileId: value });
}

export function workflowSelection(workflow: Workflow): string | null {
  const stored = readSetting(WORKFLOW_SETTINGS[workflow])?.trim();
  return isProfileId(stored) && stored !== APPLE_ID ? stored : null;
}

export function setWorkflowSelection(workflow: Workflow, id: string | null): void {
  const trimmed = id?.trim();
  const value = isProfileId(trimmed) && trimmed !== APPLE_ID ? trimmed : null;
  writeSetting(WORKFLOW_SETTINGS[workflow], value);
  announce(WORKFLOW_CHANGED, { workflow, profileId: value });
}

// Turning a workflow on stores the current default translation profile; off removes the key.
export function setWorkflowEnabled(workflow: Workflow, on: boolean): void {
  setWorkflowSelection(workflow, on ? (defaultTranslationProfile()?.id ?? null) : null);
}

// Calls `listener` on this window's notice and on other windows' storage events of `keys`.
export function subscribeKeys(keys: readonly string[], notice: string, listener: () => void): () => void {
  const onStorage = (event: StorageEvent) => {
    if (event.key === null || keys.includes(event.key)) listener();
  };
  window.addEventListener(notice, listener);
  window.addEventListener('storage', onStorage);
  return () => {
    window.removeEventListener(notice, listener);
    window.removeEventListener('storage', onStorage);
  };
}

export const subscribeDefaultProfile = (listener: () => void) => subscribeKeys([DEFAULT_PROFILE_KEY, PROFILES_KEY], DEFAULT_CHANGED, listener);
export const subscribeWorkflow = (workflow: Workflow, listener: () => void) => {
  const key = WORKFLOW_KEYS[workflow];
  return subscribeKeys([key], WORKFLOW_CHANGED, listener);
};
