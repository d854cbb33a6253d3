import { useDaemon } from '../daemon/DaemonProvider';
import { usePreferencesFeature } from '../preferences/PreferencesProvider';
import { activatedSegmenters } from './packs/licence';
import { buildPlan, voiceIdCatalogued } from './packs/plan';
import { usePackEnsurer } from './packs/usePackEnsurer';
import { VoiceIdPage, type VoiceIdPageProps } from './VoiceIdPage';

// The page as the window shows it: enrolment first makes sure the embedder is installed.
export function VoiceIdScreen(props: Omit<VoiceIdPageProps, 'ensurePacks'>) {
  const ensure = usePackEnsurer();
  const { models } = useDaemon();
  const { prefs } = usePreferencesFeature();
  const plan = buildPlan({ route: 'enrollment', models, speechModel: null, preference: prefs.preferences.voiceIdSegmenter, choice: null, preciseTimeline: false, voiceId: true, activated: activatedSegmenters() });
  const packsMissing = voiceIdCatalogued(models) && !plan.ready;
  return <VoiceIdPage {...props} packsMissing={packsMissing} ensurePacks={() => ensure({ route: 'enrollment', speechModel: null })} />;
}
