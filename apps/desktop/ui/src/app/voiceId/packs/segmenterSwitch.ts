import type { Translate } from '../../../shared/i18n';
import type { VoiceIdSegmenter } from '../../preferences/record';
import type { PreferencesState } from '../../preferences/usePreferences';
import { acknowledgedLicences, activatedSegmenters, setSegmenterActivated } from './licence';
import { ENHANCED_SEGMENTER, type SegmenterChoice } from './plan';

// The enhanced segmenter runs while the preference is auto and the user activated it.
export const enhancedSegmenterInUse = (preference: VoiceIdSegmenter) => preference === 'auto' && activatedSegmenters().has(ENHANCED_SEGMENTER);

export const segmenterLicenceAcknowledged = () => acknowledgedLicences().has(ENHANCED_SEGMENTER);

// The preference written through the kernel, failing loudly so that the caller can undo.
export const writeSegmenterPreference = (prefs: Pick<PreferencesState, 'persistPreferencesPatch'>) => async (voiceIdSegmenter: VoiceIdSegmenter) =>
  void (await prefs.persistPreferencesPatch({ voiceIdSegmenter }, { throwOnError: true }));

// Makes the chosen segmenter the one in use and returns the refusal text, if any. The enhanced
// one needs its licence ticked; a cancel arriving meanwhile puts the standard one back.
export async function applySegmenterChoice(choice: SegmenterChoice, writePreference: (segmenter: VoiceIdSegmenter) => Promise<void>, t: Translate, signal?: AbortSignal): Promise<string | null> {
  if (choice === 'segmentation_3_0') {
    await writePreference('segmentation_3_0');
    setSegmenterActivated(ENHANCED_SEGMENTER, false);
    return null;
  }
  if (!segmenterLicenceAcknowledged()) return t('voiceId.segmenter.licenseRequired');
  const fresh = !activatedSegmenters().has(ENHANCED_SEGMENTER);
  setSegmenterActivated(ENHANCED_SEGMENTER, true);
  try {
    await writePreference('auto');
  } catch (error) {
    if (fresh) setSegmenterActivated(ENHANCED_SEGMENTER, false);
    throw error;
  }
  if (signal?.aborted) {
    await writePreference('segmentation_3_0');
    setSegmenterActivated(ENHANCED_SEGMENTER, false);
  }
  return null;
}
