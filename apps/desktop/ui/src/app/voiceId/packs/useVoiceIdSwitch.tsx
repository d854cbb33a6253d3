import { useMemo, useRef, useState } from 'react';
import { useI18n } from '../../../shared';
import { useDaemon } from '../../daemon/DaemonProvider';
import { useModels } from '../../models/ModelsProvider';
import { usePreferencesFeature } from '../../preferences/PreferencesProvider';
import { DependencyDialog, initialSegmenterChoice } from './DependencyDialog';
import { createPackEnsurer } from './ensureRoute';
import { activatedSegmenters } from './licence';
import { buildPlan, segmenterChoices, voiceIdCatalogued, type SegmenterChoice } from './plan';

// The Transcribe page's Voice ID switch: on at once when its packs are in, else through the
// dependency dialog, which turns it on when the download completes. Off cancels that work.
// Without a catalog naming the packs (folders imported by hand), the kernel finds its own.
export function useVoiceIdSwitch({ speechModel, preciseTimeline, setVoiceId }: { speechModel: string | null; preciseTimeline: boolean; setVoiceId: (on: boolean) => void }) {
  const { t } = useI18n();
  const daemon = useDaemon();
  const models = useModels();
  const { prefs } = usePreferencesFeature();
  const latest = useRef({ daemon, models, prefs, t });
  latest.current = { daemon, models, prefs, t };
  const [open, setOpen] = useState(false);
  const work = useRef<AbortController | null>(null);

  const ensure = useMemo(
    () =>
      createPackEnsurer({
        models: () => latest.current.daemon.models,
        refresh: async () => {
          await latest.current.daemon.connection.refreshModels();
          return latest.current.daemon.connection.snapshot().models;
        },
        preference: () => latest.current.prefs.preferences.voiceIdSegmenter,
        writePreference: async (voiceIdSegmenter) => void (await latest.current.prefs.persistPreferencesPatch({ voiceIdSegmenter }, { throwOnError: true })),
        installAsking: (_m, variant, options) => latest.current.models.install(variant.pull, options),
        installConfirmed: (_m, variant, options) => latest.current.models.install(variant.pull, options),
        busy: () => undefined,
        t: (key, vars) => latest.current.t(key, vars),
      }),
    [],
  );

  const planFor = (choice: SegmenterChoice | null) =>
    buildPlan({
      route: 'file-transcription',
      models: daemon.models,
      speechModel,
      preference: prefs.preferences.voiceIdSegmenter,
      choice,
      preciseTimeline,
      voiceId: true,
      activated: activatedSegmenters(),
    });

  const toggle = (on: boolean) => {
    if (!on) {
      work.current?.abort();
      setOpen(false);
      return setVoiceId(false);
    }
    const plan = planFor(null);
    if (!voiceIdCatalogued(daemon.models) || (plan.ready && !plan.requiresBaselinePreference)) return setVoiceId(true);
    setOpen(true);
  };

  const close = () => {
    work.current?.abort();
    setOpen(false);
  };
  const choices = segmenterChoices(daemon.models);
  const dialog = open ? (
    <DependencyDialog
      planFor={planFor}
      choices={choices}
      initialChoice={initialSegmenterChoice(planFor(null), choices)}
      percentOf={(pull) => (models.transfers.transfers.has(pull) ? (models.transfers.displays.get(pull)?.percent ?? null) : undefined)}
      onConfirm={(choice, noncommercialAccepted) => {
        work.current = new AbortController();
        return ensure({ route: 'file-transcription', speechModel, scope: 'batch-confirmed', choice, noncommercialAccepted, signal: work.current.signal, preciseTimeline, voiceId: true });
      }}
      onStop={async (pulls) => {
        work.current?.abort();
        await Promise.all(pulls.map((pull) => models.cancelInstall(pull)));
      }}
      onCancel={close}
      onComplete={() => {
        setOpen(false);
        setVoiceId(true);
      }}
    />
  ) : null;
  return { toggle, dialog };
}
