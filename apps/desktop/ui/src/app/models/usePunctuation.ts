import { useCallback, useRef, useState } from 'react';
import { useI18n } from '../../shared';
import { useStoredFlag } from '../preferences/useStoredFlag';
import type { InstallResult } from './installs';
import type { ModelListEntry, ModelVariant } from './modelList';
import { enablePunctuation, missingPunctuationPacks, punctuationPacks, takePunctuationOffer } from './punctuation';

interface PunctuationOptions {
  models: () => readonly ModelListEntry[];
  refresh: () => Promise<readonly ModelListEntry[]>;
  requestInstall: (model: ModelListEntry, variant: ModelVariant, options: { acceptLicense: boolean }) => Promise<InstallResult>;
}

// The punctuation switch: turning it on installs the missing packs first (after asking); one
// punctuation operation at a time.
export function usePunctuation({ models, refresh, requestInstall }: PunctuationOptions) {
  const { t } = useI18n();
  const [enabled, store] = useStoredFlag('punctuationEnabled', false);
  const running = useRef(false);
  // Shown by the switch, which stays put meanwhile: turned off during the install, it would be
  // turned back on when the install ends.
  const [installing, setInstalling] = useState(false);

  const enable = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    setInstalling(true);
    try {
      await enablePunctuation({ models, install: requestInstall, refresh, store });
    } finally {
      running.current = false;
      setInstalling(false);
    }
  }, [models, requestInstall, refresh, store]);

  const setEnabled = useCallback(
    async (on: boolean) => {
      if (!on) return store(false);
      if (missingPunctuationPacks(models()).length && !window.confirm(t('capPanel.punctuationInstallConfirm'))) return;
      await enable();
    },
    [models, store, enable, t],
  );

  // After an install: a model that writes no punctuation is offered the pack once.
  const offerAfterInstall = useCallback(
    (pull: string, result: InstallResult) => {
      if (result.status !== 'installed') return;
      const model = takePunctuationOffer(pull, result.models);
      if (model && window.confirm(t('capPanel.punctuationInstallOffer', { model: model.name }))) void enable();
    },
    [enable, t],
  );

  return { enabled, installing, setEnabled, disable: () => store(false), offerAfterInstall, available: punctuationPacks(models()).length > 0 };
}
