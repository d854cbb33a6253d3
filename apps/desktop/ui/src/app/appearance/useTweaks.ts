import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { featureEnabled, readSetting, writeSetting } from '../../shared';
import { DEFAULT_TWEAKS, readTweaks, resolvedAccent, sidebarClass, type AppearancePreference, type Tweaks } from './tweaks';

// The tweaks record (read once per page), the session flags around it, and what they resolve to.
export function useTweaks(dark: boolean, appearance: AppearancePreference) {
  const [tweaks, setTweaks] = useState<Tweaks>(() => readTweaks(readSetting('tweaks')));
  const [tweaksEnabled, setEnabled] = useState(false);
  const [tweaksOpen, setTweaksOpen] = useState(false);
  const [showQuant, setShowQuant] = useState(featureEnabled('showQuant'));
  const lastWritten = useRef<string | null>(null);

  const setTweak = useCallback(<K extends keyof Tweaks>(field: K, value: Tweaks[K]) => {
    setTweaks((prev) => ({ ...prev, [field]: value }));
  }, []);

  // Every change writes the whole record, unless its text is what was written last.
  const firstRender = useRef(true);
  useEffect(() => {
    if (firstRender.current) {
      firstRender.current = false;
      return;
    }
    const text = JSON.stringify(tweaks);
    if (text === lastWritten.current) return;
    lastWritten.current = text;
    writeSetting('tweaks', text);
  }, [tweaks]);

  const setTweaksEnabled = useCallback((enabled: boolean) => {
    setEnabled(enabled);
    if (!enabled) setTweaksOpen(false);
  }, []);
  const enabledNow = useRef(tweaksEnabled);
  enabledNow.current = tweaksEnabled;
  const handleToggleTweaks = useCallback(() => {
    const next = !enabledNow.current;
    setEnabled(next);
    setTweaksOpen(next);
  }, []);

  const activeTweaks = tweaksEnabled ? tweaks : DEFAULT_TWEAKS;
  return useMemo(
    () => ({
      tweaks,
      setTweak,
      tweaksEnabled,
      setTweaksEnabled,
      handleToggleTweaks,
      tweaksOpen,
      setTweaksOpen,
      showQuant,
      setShowQuant,
      activeTweaks,
      resolvedAccent: resolvedAccent(tweaksEnabled, tweaks, dark, appearance),
      effectiveDensity: tweaksEnabled ? tweaks.density : appearance.density,
      sbClass: sidebarClass(activeTweaks.sidebarVariant),
    }),
    [tweaks, setTweak, tweaksEnabled, setTweaksEnabled, handleToggleTweaks, tweaksOpen, showQuant, activeTweaks, dark, appearance],
  );
}

export type TweaksState = ReturnType<typeof useTweaks>;
