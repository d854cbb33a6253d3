import { useMemo, useRef } from 'react';
import { useI18n } from '../../../shared';
import { useDaemon } from '../../daemon/DaemonProvider';
import { useModels } from '../../models/ModelsProvider';
import { usePreferencesFeature } from '../../preferences/PreferencesProvider';
import { createPackEnsurer } from './ensureRoute';
import { writeSegmenterPreference } from './segmenterSwitch';

// One pack ensurer for the window, reading the latest models, preferences and texts.
export function usePackEnsurer() {
  const { t } = useI18n();
  const daemon = useDaemon();
  const models = useModels();
  const { prefs } = usePreferencesFeature();
  const latest = useRef({ daemon, models, prefs, t });
  latest.current = { daemon, models, prefs, t };
  return useMemo(
    () =>
      createPackEnsurer({
        models: () => latest.current.daemon.models,
        refresh: async () => {
          await latest.current.daemon.connection.refreshModels();
          return latest.current.daemon.connection.snapshot().models;
        },
        preference: () => latest.current.prefs.preferences.voiceIdSegmenter,
        writePreference: (voiceIdSegmenter) => writeSegmenterPreference(latest.current.prefs)(voiceIdSegmenter),
        installAsking: (_m, variant, options) => latest.current.models.install(variant.pull, options),
        installConfirmed: (_m, variant, options) => latest.current.models.install(variant.pull, options),
        busy: () => undefined,
        t: (key, vars) => latest.current.t(key, vars),
      }),
    [],
  );
}
