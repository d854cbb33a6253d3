import { usePackEnsurer } from './packs/usePackEnsurer';
import { VoiceIdPage, type VoiceIdPageProps } from './VoiceIdPage';

// The page as the window shows it: enrolment first makes sure the embedder is installed.
export function VoiceIdScreen(props: Omit<VoiceIdPageProps, 'ensurePacks'>) {
  const ensure = usePackEnsurer();
  return <VoiceIdPage {...props} ensurePacks={() => ensure({ route: 'enrollment', speechModel: null })} />;
}
