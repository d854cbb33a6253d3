import { readSetting } from '../../shared/localSettings';
import { BROKER_PROVIDER, brokerClient, TransformError } from './brokerClient';
import {
  CONFIGURED_KINDS,
  loadProfiles,
  normaliseProfile,
  saveProfiles,
  setDefaultTranslationProfile,
  type ProviderKind,
  type TextOperation,
  type TextProfile,
} from './profiles';

// Adding, changing and removing the user's own text services. The API key passes through here
// only on its way to the system keyring; the profile keeps the keyring's reference.

export type ConfiguredKind = 'google_cloud' | 'microsoft_azure' | 'openai_compatible';

export interface ServiceDraft {
  // Absent for a new service.
  id?: string;
  label: string;
  provider: ConfiguredKind;
  operation: TextOperation;
  targetLanguage: string;
  endpoint: string;
  model: string;
  region: string;
  instruction: string;
  // A new key; empty keeps the saved one.
  key: string;
}

export interface Credentials {
  store: typeof brokerClient.storeCredential;
  remove: typeof brokerClient.deleteCredential;
}

// Why a draft cannot be saved yet, by the field the user fixes; codes of the shell's own set.
export type DraftProblem = 'label' | 'target' | 'endpoint' | 'model' | 'region' | 'key' | 'keyAfterEndpoint';

export class DraftError extends Error {
  constructor(readonly problem: DraftProblem) {
    super(problem);
  }
}

export const emptyDraft = (provider: ConfiguredKind): ServiceDraft => ({
  label: '',
  provider,
  operation: 'translate',
  targetLanguage: 'en',
  endpoint: '',
  model: '',
  region: '',
  instruction: '',
  key: '',
});

export const draftOf = (profile: TextProfile): ServiceDraft => ({
  id: profile.id,
  label: profile.label,
  provider: profile.provider as ConfiguredKind,
  operation: profile.operation,
  targetLanguage: profile.targetLanguage ?? '',
  endpoint: profile.endpoint ?? '',
  model: profile.model ?? '',
  region: profile.region ?? '',
  instruction: profile.instruction ?? '',
  key: '',
});

export const configuredServices = (profiles: readonly TextProfile[] = loadProfiles()) => profiles.filter((p) => CONFIGURED_KINDS.includes(p.provider));

// A fresh id of the profile-id form for a new service.
function newId(provider: ProviderKind): string {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  return `${provider.replace(/_/g, '-')}-${Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// The profile a draft describes, with the fields its kind does not use left out.
function profileOf(draft: ServiceDraft, id: string, credentialRef: string | undefined): TextProfile {
  const openai = draft.provider === 'openai_compatible';
  const operation = openai ? draft.operation : 'translate';
  const candidate = {
    id,
    label: draft.label,
    operation,
    provider: draft.provider,
    targetLanguage: operation === 'translate' ? draft.targetLanguage : undefined,
    endpoint: openai ? draft.endpoint : undefined,
    model: openai ? draft.model : undefined,
    region: draft.provider === 'microsoft_azure' ? draft.region : undefined,
    instruction: openai ? draft.instruction : undefined,
    credentialRef,
  };
  const checked = normaliseProfile(candidate);
  if (checked) return checked;
  if (!draft.label.trim()) throw new DraftError('label');
  if (operation === 'translate' && !draft.targetLanguage.trim()) throw new DraftError('target');
  if (openai && !draft.endpoint.trim()) throw new DraftError('endpoint');
  if (openai && !draft.model.trim()) throw new DraftError('model');
  throw new DraftError('region');
}

// Saves a draft: the key (when given) into the keyring first, then the profile with its
// reference. Throws a DraftError for a field to fix, or the broker's TransformError.
export async function saveService(draft: ServiceDraft, credentials: Credentials = { store: brokerClient.storeCredential, remove: brokerClient.deleteCredential }): Promise<TextProfile> {
  const profiles = loadProfiles();
  const before = draft.id ? profiles.find((p) => p.id === draft.id) : undefined;
  const id = before?.id ?? newId(draft.provider);
  const key = draft.key.trim();
  profileOf(draft, id, undefined);
  if (!key && !before?.credentialRef) throw new DraftError('key');
  // A chat service's key is bound to its address: a new address needs the key again.
  if (!key && before && draft.provider === 'openai_compatible' && before.endpoint !== draft.endpoint.trim()) throw new DraftError('keyAfterEndpoint');
  const credentialRef = key
    ? await credentials.store({ provider: BROKER_PROVIDER[draft.provider], profileId: id, secret: key, baseUrl: draft.provider === 'openai_compatible' ? draft.endpoint.trim() : null })
    : before!.credentialRef;
  const profile = profileOf(draft, id, credentialRef);
  // Read again: the list may have changed while the keyring answered.
  const now = loadProfiles();
  saveProfiles(now.some((p) => p.id === id) ? now.map((p) => (p.id === id ? profile : p)) : [...now, profile]);
  return profile;
}

// Removes a service and its key; a default that named it falls back to the built-in choice.
export async function removeService(id: string, credentials: Pick<Credentials, 'remove'> = { remove: brokerClient.deleteCredential }): Promise<void> {
  const profiles = loadProfiles();
  const gone = profiles.find((p) => p.id === id);
  if (!gone) return;
  if (gone.credentialRef) await credentials.remove(gone.credentialRef);
  saveProfiles(loadProfiles().filter((p) => p.id !== id));
  if (readSetting('textDefaultProfile') === id) setDefaultTranslationProfile(null);
}

// The broker's code of a failed key or service operation, for the error text table.
export const failureCode = (error: unknown): string => (error instanceof TransformError ? (error.failure.sourceCode ?? error.failure.code) : 'unknown');
