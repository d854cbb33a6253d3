import type { ReactNode } from 'react';
import { BusyContext, type BusyFeature } from '../../src/app/BusyProvider';
import { DEFAULT_DEVICE_INFO } from '../../src/app/daemon/deviceProfile';
import { DaemonContext, type DaemonView } from '../../src/app/daemon/DaemonProvider';
import { ModelsContext, type ModelsFeature } from '../../src/app/models/ModelsProvider';
import { TransferStore } from '../../src/app/models/transferStore';
import { NavigationContext, type NavigationFeature } from '../../src/app/NavigationProvider';
import { UNKNOWN_HINTS } from '../../src/app/preferences/capabilities';
import { PreferencesContext, type PreferencesFeature } from '../../src/app/preferences/PreferencesProvider';
import { DEFAULT_PREFERENCES } from '../../src/app/preferences/record';
import { LocaleProvider } from '../../src/shared';

// The feature contexts a page reads, each from what a test gives and otherwise a ready kernel
// with nothing installed and nothing running. Callbacks a test does not give fail loudly.
export interface Features {
  daemon?: Partial<DaemonView>;
  preferences?: Partial<PreferencesFeature>;
  models?: Partial<ModelsFeature>;
  busy?: Partial<BusyFeature>;
  navigation?: Partial<NavigationFeature>;
}

const unexpected = (name: string) => () => {
  throw new Error(`the test did not expect ${name}`);
};

export function FeatureContexts({ features, children }: { features: Features; children: ReactNode }) {
  const daemon = {
    daemon: 'ready',
    ready: true,
    daemonEndpoint: { url: 'http://127.0.0.1:1', token: 't', pid: 1 },
    engineVersion: '1.0.0',
    daemonModelInstalled: true,
    daemonModelResident: true,
    daemonLastError: null,
    recognizedAudioExtensions: [],
    deviceInfo: DEFAULT_DEVICE_INFO,
    models: [],
    defaultModelInfo: null,
    languageLabels: {},
    catalogError: null,
    defaultModel: null,
    noModel: false,
    runtimeModelUnavailable: false,
    ...features.daemon,
  } as DaemonView;
  const preferences = {
    prefs: { preferences: DEFAULT_PREFERENCES, capabilities: UNKNOWN_HINTS },
    hotWordsEnabled: true,
    ...features.preferences,
  } as PreferencesFeature;
  const models = {
    transfers: new TransferStore().snapshot(),
    punctuation: { enabled: false, available: false, setEnabled: unexpected('punctuation.setEnabled'), disable: unexpected('punctuation.disable'), offerAfterInstall: () => undefined },
    installIntent: null,
    consent: { pending: null, answer: unexpected('consent.answer'), queued: false, holdQueue: () => undefined },
    ...features.models,
  } as ModelsFeature;
  const busy: BusyFeature = { summary: null, setTranscribing: () => undefined, live: { running: false, recording: false }, attachLive: () => () => undefined, dictation: false, attachDictation: () => () => undefined, transcribing: false, ...features.busy };
  const navigation: NavigationFeature = { screen: 'transcribe', visited: new Set(['transcribe']), navigate: () => undefined, ...features.navigation };
  return (
    <LocaleProvider>
      <NavigationContext value={navigation}>
        <DaemonContext value={daemon}>
          <PreferencesContext value={preferences}>
            <ModelsContext value={models}>
              <BusyContext value={busy}>{children}</BusyContext>
            </ModelsContext>
          </PreferencesContext>
        </DaemonContext>
      </NavigationContext>
    </LocaleProvider>
  );
}
