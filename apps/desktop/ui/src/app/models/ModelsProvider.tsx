import { useCallback, useEffect, useRef, type ReactNode } from 'react';
import { featureContext, invoke, useI18n } from '../../shared';
import { useDaemon } from '../daemon/DaemonProvider';
import { useNavigation } from '../NavigationProvider';
import type { InstallResult } from './installs';
import { refreshCatalogFromNetwork } from './modelSource';
import type { TransferState } from './transferStore';
import { useConsentQueue, type ConsentRequest } from './useConsentQueue';
import { useInstalls } from './useInstalls';
import { useLinkedInstall, type InstallIntent } from './useLinkedInstall';
export type { InstallIntent } from './useLinkedInstall';
import { useModelActions } from './useModelActions';
import { useDiskImport, type DiskImport } from './fromDisk/useDiskImport';
import { hasCommittedDefault } from './modelSource';
import { usePunctuation } from './usePunctuation';

export interface ModelsFeature {
  transfers: TransferState;
  punctuation: ReturnType<typeof usePunctuation>;
  // A website's install request.
  installIntent: InstallIntent | null;
  retryCatalog: () => Promise<void>;
  install: (pull: string, options: { acceptLicense: boolean }) => Promise<InstallResult>;
  cancelInstall: (pull: string) => Promise<void>;
  resumeInstall: (pull: string) => void;
  // Installs from this computer: a checkpoint folder or a model file, picked or dropped.
  fromDisk: DiskImport;
  remove: (pull: string) => Promise<void>;
  dropModelFile: (path: string) => void;
  requestLinkedInstall: (pulls: string[]) => void;
  // The install consent the punctuation switch asks for, shown by the window inside its look;
  // held while the Models page shows a consent dialog of its own. `queued`: a request waits,
  // shown or held.
  consent: { pending: ConsentRequest | null; answer: (confirmed: boolean) => void; queued: boolean; holdQueue: (held: boolean) => void };
}

const models = featureContext<ModelsFeature>('ModelsContext');
export const ModelsContext = models.Provider;
export const useModels = models.use;

// Downloads, installs from disk, removal, the punctuation packs and the install requests of
// websites; a client paired with a remote server installs nothing here.
export function ModelsProvider({ pairedClient, children }: { pairedClient: boolean; children: ReactNode }) {
  const { t } = useI18n();
  const daemon = useDaemon();
  const { connection, ready } = daemon;
  const { screen, navigate } = useNavigation();
  const installs = useInstalls(connection, ready, daemon.daemonEndpoint, t);
  const consent = useConsentQueue(installs.orchestrator.handleInstallModel);
  const actions = useModelActions(connection);
  const hadDefault = useCallback(() => hasCommittedDefault(connection.snapshot().defaultModelInfo), [connection]);
  const fromDisk = useDiskImport({ installLocal: actions.installLocal, hadDefault });
  const currentModels = useCallback(() => connection.snapshot().models, [connection]);
  const refreshedModels = useCallback(async () => {
    await connection.refreshModels();
    return connection.snapshot().models;
  }, [connection]);
  const punctuation = usePunctuation({ models: currentModels, refresh: refreshedModels, requestInstall: consent.requestInstall });
  const { offerAfterInstall } = punctuation;
  // Installs from the Models page, followed by the punctuation offer for models that need it.
  const install = useCallback(
    async (pull: string, options: { acceptLicense: boolean }) => {
      const result = await installs.orchestrator.handleInstallModel(pull, options);
      offerAfterInstall(pull, result);
      return result;
    },
    [installs.orchestrator, offerAfterInstall],
  );

  // The catalogue is fetched anew at start and whenever the Models screen is shown; a changed
  // one rebuilds the model list.
  const onModels = screen === 'models';
  const catalogAsked = useRef(false);
  useEffect(() => {
    if (catalogAsked.current && !onModels) return;
    catalogAsked.current = true;
    void refreshCatalogFromNetwork().then((changed) => {
      if (changed) void connection.refreshModels();
    });
  }, [onModels, connection]);

  // A catalogue that could not be read: fetch it anew and rebuild the list whatever came back.
  const retryCatalog = useCallback(async () => {
    await refreshCatalogFromNetwork();
    await connection.refreshModels();
  }, [connection]);

  // A pack file dropped on the Models page is installed once the application admits its path.
  const { installPath } = fromDisk;
  const dropModelFile = useCallback(
    (path: string) => {
      if (pairedClient) return;
      void installPath('file', path, () => invoke('allow_dropped_model_path', { path }));
    },
    [pairedClient, installPath],
  );

  const showModels = useCallback(() => navigate('models'), [navigate]);
  const { installIntent, requestLinkedInstall } = useLinkedInstall(daemon.models, ready, pairedClient, showModels);

  const { orchestrator } = installs;
  const value: ModelsFeature = {
    transfers: installs.transfers,
    punctuation,
    installIntent,
    retryCatalog,
    install,
    cancelInstall: orchestrator.handleCancelModelTransfer,
    resumeInstall: (pull) => void orchestrator.handleResumeModelTransfer(pull),
    fromDisk,
    remove: actions.remove,
    dropModelFile,
    requestLinkedInstall,
    consent: { pending: consent.pending, answer: consent.answer, queued: consent.queued, holdQueue: consent.holdQueue },
  };
  return <ModelsContext value={value}>{children}</ModelsContext>;
}
