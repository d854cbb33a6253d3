import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../../shared';

// null until the shell answered; a failing question counts as onboarded.
export function useOnboardingStatus() {
  const [showOnboarding, setShow] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    invoke<boolean>('desktop_onboarding_complete').then(
      (complete) => live && setShow(complete === false),
      () => live && setShow(false),
    );
    return () => {
      live = false;
    };
  }, []);
  const completeOnboarding = useCallback(() => {
    setShow(false);
    void invoke('desktop_mark_onboarded').catch((error: unknown) => console.warn('Failed to persist onboarding completion', error));
  }, []);
  const reopenOnboarding = useCallback(() => setShow(true), []);
  return { showOnboarding, completeOnboarding, reopenOnboarding };
}
