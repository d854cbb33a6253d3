import { useEffect, useMemo, useRef, useState } from 'react';
import { ConfirmDialog, FailureNotice, isSafeExternalUrl, LINK_SOURCES, openExternalLink, readSetting, useI18n, writeSetting } from '../../shared';
import { daemonErrorMessage } from '../../shared/kernel';
import { languageLabel } from '../language/languageModes';
import { filterLanguages, initialFilter } from './browse';
import { BrowseTab } from './BrowseTab';
import { buildFamilies, type ModelFamily } from './families';
import { FamilyPanel } from './FamilyPanel';
import { InstallConsentDialog } from './InstallConsentDialog';
import { InstalledTab, installedRows } from './InstalledTab';
import { requiredVersion } from './installGates';
import { SwitchConfirmDialog } from './SwitchConfirmDialog';
import { findByPull, type ModelListEntry, type ModelVariant } from './modelList';
import { activationFailureKey, idleActivationMessage } from './activation';
import { useModels } from './ModelsProvider';
import { useDaemon } from '../daemon/DaemonProvider';
import { useBusy } from '../BusyProvider';
import { useServedIdentity } from '../remote/ServedIdentityProvider';
import { isEnhancedSegmenter } from '../voiceId/packs/plan';
import { useSegmenterSwitch } from '../voiceId/packs/useSegmenterSwitch';
import { latestCall } from '../../shared/replyOrder';
import { ClientServedCard, HostServedBanner, OperatorRuntimeCard } from '../remote/ServedModelCards';
import './models.css';

interface Removal {
  model: ModelListEntry;
  variant: ModelVariant;
  feature: 'diarization' | 'punctuation' | null;
}

interface Target {
  model: ModelListEntry;
  variant: ModelVariant;
}

type InstallMode = 'install' | 'update';

// The non-commercial licence asked for before that pack is downloaded or put in use.
interface LicenceRequest extends Target {
  action: InstallMode | 'enable';
}


// Where failures are logged from.
const INSTALL = { source: 'models.install' };
const CANCEL = { source: 'models.cancelInstall' };
const SET_DEFAULT = { source: 'models.setDefault' };
const REMOVE = { source: 'models.remove' };

const feature = (model: ModelListEntry, punctuationOn: boolean): Removal['feature'] => {
  if (model.capability?.role === 'speaker-embedder') return 'diarization';
  if (model.capability?.feature === 'punctuation' && punctuationOn) return 'punctuation';
  return null;
};

// The model store and the installed packs: browse families, install, update, cancel and resume
// downloads, install from disk, make a model the default and remove models.
export function ModelsPage() {
  const daemon = useDaemon();
  const { models, ready: daemonReady, engineVersion } = daemon;
  const store = useModels();
  const servedMode = useServedIdentity().mode;
  const { transfers, installIntent } = store;
  const fromDiskState = store.fromDisk.state.kind;
  const busy = useBusy().summary;
  const { t, locale } = useI18n();
  const zh = locale === 'zh-CN';
  // Until the user picks a tab, the page opens on what is installed, if anything is.
  const [chosenTab, setTab] = useState<'browse' | 'installed' | null>(null);
  const [retryingCatalog, setRetryingCatalog] = useState(false);
  const uses = useRef(latestCall());
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [removal, setRemoval] = useState<Removal | null>(null);
  const [deepLink, setDeepLink] = useState<Target | null>(null);
  const [pendingUse, setPendingUse] = useState<ModelVariant | null>(null);
  const [licence, setLicence] = useState<LicenceRequest | null>(null);
  const segmenter = useSegmenterSwitch();
  const [switching, setSwitching] = useState(false);

  const families = useMemo(() => buildFamilies(models), [models]);
  const label = (code: string) => languageLabel(code, daemon.languageLabels, locale);
  // eslint-disable-next-line react-hooks/exhaustive-deps -- label is rebuilt each render from the labels and locale listed
  const languages = useMemo(() => filterLanguages(families, label, locale), [families, daemon.languageLabels, locale]);
  const rows = installedRows(models);
  const tab = chosenTab ?? (rows.length > 0 ? 'installed' : 'browse');
  const openFamily = families.find((f) => f.id === open) ?? null;

  // The filter is settled once languages are known, and again when the interface language changes.
  const filterLocale = useRef<string | null>(null);
  useEffect(() => {
    if (languages.length === 0 || filterLocale.current === locale) return;
    filterLocale.current = locale;
    setFilter(initialFilter(readSetting('marketLanguageFilter'), languages, zh));
  }, [languages, locale, zh]);
  const chooseFilter = (next: string) => {
    setFilter(next);
    writeSetting('marketLanguageFilter', next);
  };

  // A model installed from disk is shown where the installed models are.
  useEffect(() => {
    if (fromDiskState !== 'done') return;
    setError(null);
    setTab('installed');
  }, [fromDiskState]);

  // One consent dialog at a time: the window's queue is held from the render that opens one of
  // the page's until the render after the last one closes (or the page goes), and then goes first.
  const { queued, holdQueue } = store.consent;
  const asking = deepLink !== null || licence !== null;
  useEffect(() => (asking ? () => holdQueue(false) : undefined), [asking, holdQueue]);
  const askLicence = (request: LicenceRequest) => {
    holdQueue(true);
    setLicence(request);
  };

  // A website's install request: shown once per nonce, for a variant the list has. A request
  // that comes while a consent is shown waits for its answer: the open dialog never changes
  // under the user's pointer to a model they did not see.
  const seenIntent = useRef<number | null>(null);
  const waiting = asking || queued;
  useEffect(() => {
    const intent = installIntent;
    if (!intent || waiting || seenIntent.current === intent.nonce) return;
    const found = findByPull(models, intent.pull);
    if (!found) return;
    seenIntent.current = intent.nonce;
    setTab('browse');
    holdQueue(true);
    setDeepLink(found);
  }, [installIntent, models, waiting, holdQueue]);

  const switchSegmenter = async (on: boolean) => {
    setSwitching(true);
    const refusal = await segmenter.set(on);
    setSwitching(false);
    if (refusal) setError(refusal);
  };
  const changeSegmenter = (model: ModelListEntry, variant: ModelVariant, on: boolean) => {
    setError(null);
    if (on && !segmenter.acknowledged()) return askLicence({ model, variant, action: 'enable' });
    void switchSegmenter(on);
  };

  const install = async ({ model, variant }: Target, mode: InstallMode) => {
    if (transfers.transfers.has(variant.pull)) return;
    setError(null);
    if (!daemonReady) return setError(t('models.daemonNotReadyForInstall'));
    const needs = requiredVersion(model, engineVersion);
    if (needs) return setError(t('models.requiresUpdate', { version: needs }));
    const noncommercial = isEnhancedSegmenter(model);
    if (noncommercial && !segmenter.acknowledged()) return askLicence({ model, variant, action: mode });
    const gated = model.licenseClass === 'gated';
    if (gated) {
      const url = model.licenseUrl ?? '';
      if (!isSafeExternalUrl(url)) return setError(t('models.unsafeLicense'));
      if (!window.confirm(t('models.licensePrompt', { name: model.name }))) return;
      await openExternalLink(url, LINK_SOURCES.modelLicense);
    }
    try {
      const result = await store.install(variant.pull, { acceptLicense: gated || noncommercial });
      if (result.status === 'failed') setError(result.message);
      // A fresh install is meant to be used; an update keeps whichever segmenter was in use.
      if (result.status === 'installed' && noncommercial && (mode === 'install' || segmenter.inUse())) await switchSegmenter(true);
    } catch (e) {
      setError(daemonErrorMessage(e, t, INSTALL.source));
    }
  };

  const cancel = async (pull: string) => {
    setError(null);
    if (!daemonReady) return setError(t('models.daemonNotReadyForInstall'));
    try {
      await store.cancelInstall(pull);
    } catch (e) {
      setError(daemonErrorMessage(e, t, CANCEL.source));
    }
  };

  const setDefault = async (variant: ModelVariant) => {
    const latest = uses.current();
    try {
      await daemon.connection.setDefault(variant.pull);
    } catch (e) {
      if (!latest()) return;
      const key = activationFailureKey(e);
      setError(key ? t(key) : daemonErrorMessage(e, t, SET_DEFAULT.source));
    }
  };
  const use = (variant: ModelVariant) => {
    setError(null);
    if (!daemonReady) return setError(t('models.daemonNotReadyForInstall'));
    if (busy) return setPendingUse(variant);
    void setDefault(variant);
  };

  const remove = async ({ model, variant, feature: atStake }: Removal) => {
    setRemoval(null);
    setError(null);
    if (atStake === 'punctuation') store.punctuation.disable();
    // Without its pack the enhanced segmenter cannot run; a later install turns it on again.
    if (isEnhancedSegmenter(model) && segmenter.inUse()) await switchSegmenter(false);
    try {
      await store.remove(variant.pull);
    } catch (e) {
      setError(daemonErrorMessage(e, t, REMOVE.source));
    }
  };

  const retryCatalog = async () => {
    setRetryingCatalog(true);
    await store.retryCatalog().finally(() => setRetryingCatalog(false));
  };

  const removalBody = (r: Removal) =>
    r.feature === 'diarization'
      ? t('models.removeDiarizationPackWarning')
      : r.feature === 'punctuation'
        ? t('models.removePackWillDisablePunctuation')
        : t('models.removeConfirmBody', { name: r.model.name });

  const activation = idleActivationMessage(daemon.defaultModelInfo);
  const shownError = error ?? transfers.error ?? (activation ? t(activation) : null);
  const tabs = [
    { id: 'installed' as const, label: t('models.installed'), count: rows.length },
    { id: 'browse' as const, label: t('models.browse'), count: families.length },
  ];

  const subtitle = servedMode === 'client' ? 'models.subtitleClient' : servedMode === 'host' ? 'models.hostSubtitle' : 'models.subtitle';
  const head = (
    <>
      <h1 className="page-title">{t('models.title')}</h1>
      <p className="page-subtitle">{t(subtitle)}</p>
    </>
  );
  // A paired client installs nothing here: the server's model is all the page has to show.
  if (servedMode === 'client')
    return (
      <>
        {head}
        <ClientServedCard />
      </>
    );

  return (
    <>
      {head}
      {servedMode === 'host' ? (
        <>
          <HostServedBanner />
          <OperatorRuntimeCard />
        </>
      ) : null}
      <div className="models-tabs" role="tablist" aria-label={t('models.title')}>
        {tabs.map((x) => (
          <button key={x.id} type="button" role="tab" id={`models-tab-${x.id}`} aria-selected={tab === x.id} aria-controls="models-tabpanel" className={tab === x.id ? 'models-tab is-selected' : 'models-tab'} onClick={() => setTab(x.id)}>
            {x.label} <span className="models-count">{x.count}</span>
          </button>
        ))}
      </div>
      {shownError ? (
        <p className="models-error" role="alert">
          {shownError}
        </p>
      ) : null}
      {daemon.modelsError !== null && daemon.ready ? (
        <FailureNotice className="models-error" message={t('models.listUnreadable')} raw={daemon.modelsError}>
          <button type="button" className="btn" onClick={() => void daemon.connection.refreshModels()}>
            {t('models.catalogRetry')}
          </button>
        </FailureNotice>
      ) : null}
      <div id="models-tabpanel" role="tabpanel" aria-labelledby={`models-tab-${tab}`}>
        {tab === 'browse' ? (
          <BrowseTab
            families={families}
            languages={languages}
            filter={filter ?? 'all'}
            onFilter={chooseFilter}
            search={search}
            onSearch={setSearch}
            languageLabel={label}
            transfers={transfers}
            onOpen={(f: ModelFamily) => setOpen(f.id)}
            catalog={{ error: daemon.catalogError, retrying: retryingCatalog, onRetry: () => void retryCatalog() }}
          />
        ) : (
          <InstalledTab
            models={models}
            engineVersion={engineVersion}
            transfers={transfers}
            onBrowse={() => setTab('browse')}
            onUpdate={(model, variant) => void install({ model, variant }, 'update')}
            onUse={use}
            onRemove={(model, variant) => setRemoval({ model, variant, feature: feature(model, store.punctuation.enabled) })}
            onCancel={(pull) => void cancel(pull)}
            onResume={store.resumeInstall}
            segmenter={{ on: segmenter.on, busy: switching, onChange: changeSegmenter }}
          />
        )}
      </div>
      {openFamily ? (
        <FamilyPanel
          family={openFamily}
          filter={filter ?? 'all'}
          fitGB={daemon.deviceInfo.fitGB}
          totalMemoryBytes={daemon.deviceInfo.totalMemoryBytes}
          engineVersion={engineVersion}
          transfers={transfers}
          languageLabel={label}
          onClose={() => setOpen(null)}
          onInstall={(model, variant) => void install({ model, variant }, 'install')}
          onUse={use}
          onCancel={(pull) => void cancel(pull)}
          onResume={store.resumeInstall}
        />
      ) : null}
      {deepLink ? (
        <InstallConsentDialog
          model={deepLink.model}
          variant={deepLink.variant}
          description={t('models.deeplinkConfirmSub')}
          onCancel={() => setDeepLink(null)}
          onConfirm={() => {
            setDeepLink(null);
            void install(deepLink, deepLink.variant.installed ? 'update' : 'install');
          }}
        />
      ) : null}
      {licence ? (
        <InstallConsentDialog
          model={licence.model}
          variant={licence.variant}
          description={t('models.installConsentSub')}
          noncommercial
          onCancel={() => setLicence(null)}
          onConfirm={() => {
            setLicence(null);
            segmenter.acknowledge();
            if (licence.action === 'enable') void switchSegmenter(true);
            else void install(licence, licence.action);
          }}
        />
      ) : null}
      {pendingUse ? (
        <SwitchConfirmDialog
          onCancel={() => setPendingUse(null)}
          onConfirm={() => {
            const variant = pendingUse;
            setPendingUse(null);
            void setDefault(variant);
          }}
        />
      ) : null}
      {removal ? (
        <ConfirmDialog
          title={t('models.removeConfirmTitle')}
          body={removalBody(removal)}
          confirmLabel={removal.feature ? t('models.removePackConfirm') : t('common.remove')}
          onConfirm={() => void remove(removal)}
          onCancel={() => setRemoval(null)}
        />
      ) : null}
    </>
  );
}
