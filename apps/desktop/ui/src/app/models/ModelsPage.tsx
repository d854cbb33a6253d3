import { useEffect, useMemo, useRef, useState } from 'react';
import { ConfirmDialog, isSafeExternalUrl, LINK_SOURCES, openExternalLink, useI18n } from '../../shared';
import { daemonErrorMessage } from '../../shared/kernel';
import { languageLabel, type LanguageLabels } from '../language/languageModes';
import { filterLanguages, initialFilter } from './browse';
import { BrowseTab } from './BrowseTab';
import { buildFamilies, type ModelFamily } from './families';
import { FamilyPanel } from './FamilyPanel';
import { InstallConsentDialog } from './InstallConsentDialog';
import { InstalledTab, installedRows } from './InstalledTab';
import { requiredVersion } from './installGates';
import type { InstallResult } from './installs';
import { LocalInstallModal, type DroppedFile } from './LocalInstallModal';
import { SwitchConfirmDialog } from './SwitchConfirmDialog';
import { findByPull, type ModelListEntry, type ModelVariant } from './modelList';
import type { DefaultModelInfo } from './modelSource';
import { activationFailureKey, idleActivationMessage } from './activation';
import type { TransferState } from './transferStore';
import './models.css';

export interface InstallIntent {
  pull: string;
  nonce: number;
}

interface ModelsPageProps {
  models: readonly ModelListEntry[];
  languageLabels: LanguageLabels;
  fitGB: number;
  totalMemoryBytes: number | null;
  engineVersion: string | null;
  defaultModelInfo: DefaultModelInfo | null;
  daemonReady: boolean;
  busySummary: string | null;
  transfers: TransferState;
  localInstallEnabled: boolean;
  localInstallFile: DroppedFile | null;
  installIntent: InstallIntent | null;
  punctuationEnabled: boolean;
  onInstall: (pull: string, options: { acceptLicense: boolean }) => Promise<InstallResult>;
  onCancelInstall: (pull: string) => Promise<void>;
  onResumeInstall: (pull: string) => void;
  onInstallLocal: (path: string) => Promise<unknown>;
  onSetDefault: (pull: string) => Promise<void>;
  onRemove: (pull: string) => Promise<void>;
  onDisablePunctuation: () => void;
}

interface Removal {
  model: ModelListEntry;
  variant: ModelVariant;
  feature: 'diarization' | 'punctuation' | null;
}

interface Target {
  model: ModelListEntry;
  variant: ModelVariant;
}

const FILTER_KEY = 'vestral.market.languageFilter';

// Where failures are logged from.
const INSTALL = { source: 'models.install' };
const CANCEL = { source: 'models.cancelInstall' };
const SET_DEFAULT = { source: 'models.setDefault' };
const REMOVE = { source: 'models.remove' };

function storedFilter(): string | null {
  try {
    return localStorage.getItem(FILTER_KEY);
  } catch {
    return null;
  }
}

const feature = (model: ModelListEntry, punctuationOn: boolean): Removal['feature'] => {
  if (model.capability?.role === 'speaker-embedder') return 'diarization';
  if (model.capability?.feature === 'punctuation' && punctuationOn) return 'punctuation';
  return null;
};

// The model store and the installed packs: browse families, install, update, cancel and resume
// downloads, install from disk, make a model the default and remove models.
export function ModelsPage(props: ModelsPageProps) {
  const { models, daemonReady, transfers } = props;
  const { t, locale } = useI18n();
  const zh = locale === 'zh-CN';
  const [tab, setTab] = useState<'browse' | 'installed'>('browse');
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const [filter, setFilter] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [localOpen, setLocalOpen] = useState(false);
  const [removal, setRemoval] = useState<Removal | null>(null);
  const [deepLink, setDeepLink] = useState<Target | null>(null);
  const [pendingUse, setPendingUse] = useState<ModelVariant | null>(null);

  const families = useMemo(() => buildFamilies(models), [models]);
  const label = (code: string) => languageLabel(code, props.languageLabels, locale);
  const languages = useMemo(() => filterLanguages(families, label, locale), [families, props.languageLabels, locale]);
  const rows = installedRows(models);
  const openFamily = families.find((f) => f.id === open) ?? null;

  // The filter is settled once languages are known, and again when the interface language changes.
  const filterLocale = useRef<string | null>(null);
  useEffect(() => {
    if (languages.length === 0 || filterLocale.current === locale) return;
    filterLocale.current = locale;
    setFilter(initialFilter(storedFilter(), languages, zh));
  }, [languages, locale, zh]);
  const chooseFilter = (next: string) => {
    setFilter(next);
    try {
      localStorage.setItem(FILTER_KEY, next);
    } catch {
      // storage refused: the choice holds for this page
    }
  };

  useEffect(() => {
    if (props.localInstallFile) setLocalOpen(true);
  }, [props.localInstallFile]);

  // A website's install request: shown once per nonce, for a variant the list has.
  const seenIntent = useRef<number | null>(null);
  useEffect(() => {
    const intent = props.installIntent;
    if (!intent || seenIntent.current === intent.nonce) return;
    const found = findByPull(models, intent.pull);
    if (!found) return;
    seenIntent.current = intent.nonce;
    setTab('browse');
    setDeepLink(found);
  }, [props.installIntent, models]);

  const install = async ({ model, variant }: Target) => {
    if (transfers.transfers.has(variant.pull)) return;
    setError(null);
    if (!daemonReady) return setError(t('models.daemonNotReadyForInstall'));
    const needs = requiredVersion(model, props.engineVersion);
    if (needs) return setError(t('models.requiresUpdate').replace('{version}', needs));
    const gated = model.licenseClass === 'gated';
    if (gated) {
      const url = model.licenseUrl ?? '';
      if (!isSafeExternalUrl(url)) return setError(t('models.unsafeLicense'));
      if (!window.confirm(t('models.licensePrompt').replace('{name}', model.name))) return;
      await openExternalLink(url, LINK_SOURCES.modelLicense);
    }
    try {
      const result = await props.onInstall(variant.pull, { acceptLicense: gated });
      if (result.status === 'failed') setError(result.message);
    } catch (e) {
      setError(daemonErrorMessage(e, t, INSTALL.source));
    }
  };

  const cancel = async (pull: string) => {
    setError(null);
    if (!daemonReady) return setError(t('models.daemonNotReadyForInstall'));
    try {
      await props.onCancelInstall(pull);
    } catch (e) {
      setError(daemonErrorMessage(e, t, CANCEL.source));
    }
  };

  const setDefault = async (variant: ModelVariant) => {
    try {
      await props.onSetDefault(variant.pull);
    } catch (e) {
      const key = activationFailureKey(e);
      setError(key ? t(key) : daemonErrorMessage(e, t, SET_DEFAULT.source));
    }
  };
  const use = (variant: ModelVariant) => {
    setError(null);
    if (!daemonReady) return setError(t('models.daemonNotReadyForInstall'));
    if (props.busySummary) return setPendingUse(variant);
    void setDefault(variant);
  };

  const remove = async ({ variant, feature: atStake }: Removal) => {
    setRemoval(null);
    setError(null);
    if (atStake === 'punctuation') props.onDisablePunctuation();
    try {
      await props.onRemove(variant.pull);
    } catch (e) {
      setError(daemonErrorMessage(e, t, REMOVE.source));
    }
  };

  const removalBody = (r: Removal) =>
    r.feature === 'diarization'
      ? t('models.removeDiarizationPackWarning')
      : r.feature === 'punctuation'
        ? t('models.removePackWillDisablePunctuation')
        : t('models.removeConfirmBody').replace('{name}', r.model.name);

  const activation = idleActivationMessage(props.defaultModelInfo);
  const shownError = error ?? transfers.error ?? (activation ? t(activation) : null);
  const tabs = [
    { id: 'installed' as const, label: t('models.installed'), count: rows.length },
    { id: 'browse' as const, label: t('models.browse'), count: families.length },
  ];

  return (
    <>
      <h1 className="page-title">{t('models.title')}</h1>
      <p className="page-subtitle">{t('models.subtitle')}</p>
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
          />
        ) : (
          <InstalledTab
            models={models}
            engineVersion={props.engineVersion}
            transfers={transfers}
            localInstallEnabled={props.localInstallEnabled}
            onLocalInstall={() => setLocalOpen(true)}
            onBrowse={() => setTab('browse')}
            onUpdate={(model, variant) => void install({ model, variant })}
            onUse={use}
            onRemove={(model, variant) => setRemoval({ model, variant, feature: feature(model, props.punctuationEnabled) })}
            onCancel={(pull) => void cancel(pull)}
            onResume={props.onResumeInstall}
          />
        )}
      </div>
      {openFamily ? (
        <FamilyPanel
          family={openFamily}
          filter={filter ?? 'all'}
          fitGB={props.fitGB}
          totalMemoryBytes={props.totalMemoryBytes}
          engineVersion={props.engineVersion}
          transfers={transfers}
          languageLabel={label}
          onClose={() => setOpen(null)}
          onInstall={(model, variant) => void install({ model, variant })}
          onUse={use}
          onCancel={(pull) => void cancel(pull)}
          onResume={props.onResumeInstall}
        />
      ) : null}
      {localOpen ? (
        <LocalInstallModal
          dropped={props.localInstallFile}
          onInstallLocal={props.onInstallLocal}
          onInstalled={() => {
            setError(null);
            setTab('installed');
          }}
          onClose={() => setLocalOpen(false)}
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
            void install(deepLink);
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
