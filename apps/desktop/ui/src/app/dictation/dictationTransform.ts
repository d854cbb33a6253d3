import { mirrorLocalSetting } from '../../shared';

// Whether dictated text is translated before it is typed: the profile the dictation workflow
// names (absent: no transform), and the runner's answer the controller acts on.

const DICTATION_PROFILE_KEY = 'vestral.textTransform.dictationProfile';
const PROFILES_KEY = 'vestral.textTransform.profiles';
const DEFAULT_PROFILE_KEY = 'vestral.textTransform.defaultProfile';
const WORKFLOW_CHANGED = 'vestral:text-transform-workflow-profile-changed';
const APPLE = 'apple-system-translate';
const MICROSOFT = 'microsoft-free-translate';
// The built-in services and the provider each must keep to be offered.
const SELECTABLE: Record<string, string> = { [MICROSOFT]: 'microsoft_free', 'google-free-translate': 'google_free' };
const PROFILE_ID = /^[A-Za-z0-9._-]{1,64}$/;

export interface TransformRun {
  workflow: 'dictation';
  sourceId: string;
  revision: number;
  text: string;
  signal: AbortSignal;
}

export interface TransformResult {
  status: 'disabled' | 'ready' | 'source_fallback';
  text: string;
  track?: { error?: { code?: string; message?: string } | null } | null;
}

export type TransformRunner = (run: TransformRun) => Promise<TransformResult>;

function read(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function readDictationProfile(): string | null {
  const v = read(DICTATION_PROFILE_KEY)?.trim() ?? '';
  return PROFILE_ID.test(v) && v !== APPLE ? v : null;
}

// The selectable built-in ids the stored profile list still holds; a list that cannot be read
// stands for the built-ins.
function selectableIds(): string[] {
  let list: unknown = null;
  try {
    list = JSON.parse(read(PROFILES_KEY) ?? 'null');
  } catch {
    list = null;
  }
  const stored = Array.isArray(list) ? list.filter((p): p is { id: string; provider: string; operation: string } => typeof p === 'object' && p !== null) : [];
  if (stored.length === 0) return Object.keys(SELECTABLE);
  return stored.filter((p) => SELECTABLE[p.id] === p.provider && p.operation === 'translate').map((p) => p.id);
}

export function defaultTranslationProfile(): string | null {
  const ids = selectableIds();
  const stored = read(DEFAULT_PROFILE_KEY)?.trim() ?? '';
  if (ids.includes(stored)) return stored;
  return ids.includes(MICROSOFT) ? MICROSOFT : (ids[0] ?? null);
}

// On: the current default translation service; off: no transform.
export function setDictationTransform(on: boolean): void {
  const profileId = on ? defaultTranslationProfile() : null;
  try {
    if (profileId) localStorage.setItem(DICTATION_PROFILE_KEY, profileId);
    else localStorage.removeItem(DICTATION_PROFILE_KEY);
  } catch {
    return;
  }
  void mirrorLocalSetting(DICTATION_PROFILE_KEY, profileId);
  window.dispatchEvent(new CustomEvent(WORKFLOW_CHANGED, { detail: { workflow: 'dictation', profileId } }));
}

// Follows changes made in this window and in the others.
export function subscribeDictationProfile(listener: () => void): () => void {
  const onWorkflow = (e: Event) => {
    if ((e as CustomEvent<{ workflow?: string }>).detail?.workflow === 'dictation') listener();
  };
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key === DICTATION_PROFILE_KEY) listener();
  };
  window.addEventListener(WORKFLOW_CHANGED, onWorkflow);
  window.addEventListener('storage', onStorage);
  return () => {
    window.removeEventListener(WORKFLOW_CHANGED, onWorkflow);
    window.removeEventListener('storage', onStorage);
  };
}
