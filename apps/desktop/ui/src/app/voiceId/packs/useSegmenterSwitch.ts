import { useReducer, useRef } from 'react';
import { errorText, useI18n } from '../../../shared';
import { usePreferencesFeature } from '../../preferences/PreferencesProvider';
import { acknowledgeLicence } from './licence';
import { ENHANCED_SEGMENTER } from './plan';
import { applySegmenterChoice, enhancedSegmenterInUse, segmenterLicenceAcknowledged, writeSegmenterPreference } from './segmenterSwitch';

// The enhanced segmenter turned on and off from outside the dependency dialog. The licence tick
// and the activation live in local storage, so a change re-renders the caller itself.
export function useSegmenterSwitch() {
  const { t } = useI18n();
  const { prefs } = usePreferencesFeature();
  const latest = useRef(prefs);
  latest.current = prefs;
  const [, changed] = useReducer((n: number) => n + 1, 0);
  const set = async (on: boolean): Promise<string | null> => {
    try {
      return await applySegmenterChoice(on ? 'diarizen' : 'segmentation_3_0', writeSegmenterPreference(latest.current), t);
    } catch (error) {
      return errorText(error);
    } finally {
      changed();
    }
  };
  return {
    on: enhancedSegmenterInUse(prefs.preferences.voiceIdSegmenter),
    // Read when a download ends, which may be long after this render.
    inUse: () => enhancedSegmenterInUse(latest.current.preferences.voiceIdSegmenter),
    acknowledged: segmenterLicenceAcknowledged,
    acknowledge: () => acknowledgeLicence(ENHANCED_SEGMENTER),
    set,
  };
}
