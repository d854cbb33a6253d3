import { useRef, useState } from 'react';
import { useDaemon } from '../../daemon/DaemonProvider';
import { useModels } from '../../models/ModelsProvider';
import { usePreferencesFeature } from '../../preferences/PreferencesProvider';
import { DependencyDialog, initialSegmenterChoice } from './DependencyDialog';
import { activatedSegmenters } from './licence';
import { usePackEnsurer } from './usePackEnsurer';
import { buildPlan, segmenterChoices, voiceIdCatalogued, type SegmenterChoice } from './plan';

// The Transcribe page's Voice ID switch: on at once when its packs are in, else through the
// dependency dialog, which turns it on when the download completes. Off cancels that work.
// Without a catalog naming the packs (folders imported by hand), the kernel finds its own.
export function useVoiceIdSwitch({ speechModel, preciseTimeline, setVoiceId }: { speechModel: string | null; preciseTimeline: boolean; setVoiceId: (on: boolean) => void }) {
  const daemon = useDaemon();
  const models = useModels();
  const { prefs } = usePreferencesFeature();
  const ensure = usePackEnsurer();
  const [open, setOpen] = useState(false);
  const work = useRef<AbortController | null>(null);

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
