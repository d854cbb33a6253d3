import { readSetting } from '../../shared/localSettings';
import { matchLanguage, providerLanguages } from './languageLists';
import {
  APPLE_ID,
  loadProfiles,
  saveProfiles,
  selectableServices,
  setDefaultTranslationProfile,
  setWorkflowSelection,
  workflowSelection,
  type TextProfile,
} from './profiles';

import { APPLE_SYSTEM_SERVICES_AVAILABLE as APPLE_AVAILABLE } from '../apple/appleBridge';

export const listedServices = (profiles: readonly TextProfile[] = loadProfiles()) => selectableServices(profiles, APPLE_AVAILABLE);

// The chosen service becomes the default, and the live and dictation workflows that translate follow it.
export function chooseService(id: string): void {
  setDefaultTranslationProfile(id);
  for (const workflow of ['dictation', 'live'] as const) {
    if (workflowSelection(workflow) !== null) setWorkflowSelection(workflow, id);
  }
}

// What opening the card settles: file translation always takes the default at the moment of the
// action, and an Apple default this device cannot serve gives way to the first listed service.
export function settleOnOpen(): void {
  setWorkflowSelection('file', null);
  const stored = readSetting('textDefaultProfile');
  const first = listedServices()[0];
  if (stored === APPLE_ID && !APPLE_AVAILABLE && first) chooseService(first.id);
}

// Sets the target on every translation profile in that profile's own code; unmatched ones keep theirs.
export function chooseTarget(target: string): void {
  const profiles = loadProfiles().map((profile) => {
    if (profile.operation !== 'translate') return profile;
    const code = matchLanguage(target, providerLanguages(profile.provider));
    return code ? { ...profile, targetLanguage: code } : profile;
  });
  saveProfiles(profiles);
}
