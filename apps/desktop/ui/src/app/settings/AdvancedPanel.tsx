import type { TextKey } from '../../shared/i18n';
import { Fragment, useEffect, useState, type ReactNode } from 'react';
import { ConfirmDialog, dialog, FailureNotice, featureEnabled, Icon, invoke, SegmentedControl, SelectMenu, SettingsCard, SettingsRow, Toggle, useI18n } from '../../shared';
import type { DeviceInfo } from '../daemon/deviceProfile';
import { showsCpuForcedNotice } from '../daemon/crashSignal';
import { useCrashSignal } from '../daemon/useCrashSignal';
import { BundledDocViewer, type BundledDoc } from '../docs/BundledDocViewer';
import type { ChinaAccel } from '../preferences/useDownloadSettings';
import type { PreferencesState } from '../preferences/usePreferences';
import { useFixOnce } from '../preferences/useFixOnce';
import { UpdateChannelRow } from '../updates/AboutCard';
import type { Updater } from '../updates/useUpdater';
import { APP_VERSION } from '../updates/updaterState';
import { computeDevices, deviceIcon, deviceLabelKey, deviceName, reconciledTarget, selectedDevice, THREAD_OPTIONS, threadsRow } from './computeOptions';
import { RecordingRows } from './CaptureRows';
import { DownloadRows } from './DownloadRows';
import { ClientModeRow } from '../remote/ClientMode';
import { ExperimentalRow } from './ExperimentalRow';
import { AcceleratorRows } from './kernel/AcceleratorRows';
import { HostAsServerRow } from '../remote/HostAsServer';
import { ServerCard } from '../remote/ServerCard';
import type { useRemoteCompute } from '../remote/useRemoteCompute';

export interface AdvancedPanelProps {
  prefs: PreferencesState;
  deviceInfo: DeviceInfo;
  engineVersion: string | null;
  restartDaemon: () => Promise<void>;
  chinaAccel: ChinaAccel;
  updater: Updater;
  tweaksEnabled: boolean;
  setTweaksEnabled: (on: boolean) => void;
  showQuant: boolean;
  setShowQuant: (on: boolean) => void;
  onOpenHotwords: () => void;
  hotWordsEnabled: boolean;
  setHotWordsEnabled: (on: boolean) => void;
  // The remote compute state; its server card shows while hosting.
  remote?: ReturnType<typeof useRemoteCompute>;
}

const BUILD_LABEL = '2026.09';
const RESET_NOTICE_MS = 2_200;

function Section({ title, children }: { title: string; children: ReactNode }) {
  return <SettingsCard title={title}>{children}</SettingsCard>;
}

function ComputeSection({ prefs, deviceInfo }: Pick<AdvancedPanelProps, 'prefs' | 'deviceInfo'>) {
  const { t } = useI18n();
  const crash = useCrashSignal();
  const p = prefs.preferences;
  const devices = computeDevices(deviceInfo);
  const selected = selectedDevice(devices, p.executionTarget);
  const disabled = prefs.status.loading || prefs.status.saving || !prefs.status.loaded;
  const [kernel, setKernel] = useState<string | null>(null);

  // A stored target the kernel's devices no longer offer goes back to auto.
  const fromKernel = deviceInfo.computeDevicesSource === 'daemon';
  const reconcile = fromKernel && prefs.status.loaded ? reconciledTarget(devices, p.executionTarget) : null;
  useFixOnce(p.executionTarget, reconcile, prefs.status.loading, (executionTarget) => prefs.patchPreferences({ executionTarget }));

  const threads = threadsRow(prefs.capabilities.inferenceThreadsBehavior, prefs.capabilities.inferenceThreadsReason, t);
  return (
    <Section title={t('advanced.computeSection')}>
      <SettingsRow
        label={t('settings.deviceLabel')}
        disabled={disabled}
        desc={
          <>
            {kernel ? t('advanced.computeStatusWithKernel', { device: deviceName(selected, t), kernel }) : t('advanced.computeStatusDevice', { device: deviceName(selected, t) })}
            {showsCpuForcedNotice(crash, p.executionTarget) ? <span className="settings-warn"> {t('settings.computeCpuForcedDegradeNotice')}</span> : null}
          </>
        }
      >
        <SegmentedControl
          disabled={disabled}
          value={selected.target}
          options={devices.map((d) => ({ id: d.target, label: t(deviceLabelKey(d)), icon: deviceIcon(d) }))}
          onChange={(target) => prefs.patchPreferences({ executionTarget: target as typeof p.executionTarget })}
        />
      </SettingsRow>
      <AcceleratorRows acceleratedDevice={devices.find((d) => d.effectiveTarget === 'accelerated')?.name} onKernelLabel={setKernel} />
      {selected.effectiveTarget === 'cpu' ? (
        <SettingsRow
          label={t('settings.threadsLabel')}
          // Not a failure: the kernel keeps the setting for later and says why it does not apply now.
          desc={threads.reason ? <FailureNotice role="status" className="settings-info" message={threads.desc} raw={threads.reason.details} /> : threads.desc}
        >
          <SegmentedControl
            disabled={threads.disabled}
            value={String(p.inferenceThreads)}
            options={THREAD_OPTIONS.map((n) => String(n))}
            onChange={(n) => prefs.patchPreferences({ inferenceThreads: Number(n) })}
          />
        </SettingsRow>
      ) : null}
    </Section>
  );
}

const UNLOAD: [string, TextKey][] = [
  ['never', 'settings.unload.never'],
  ['now', 'settings.unload.now'],
  ['2m', 'settings.unload.2m'],
  ['10m', 'settings.unload.10m'],
  ['1h', 'settings.unload.1h'],
];
const HISTORY: [string, TextKey][] = [
  ['off', 'settings.historyretention.off'],
  ['last5', 'settings.historyretention.last5'],
  ['week', 'settings.historyretention.week'],
  ['month', 'settings.historyretention.month'],
  ['quarter', 'settings.historyretention.quarter'],
  ['year', 'settings.historyretention.year'],
  ['forever', 'settings.historyretention.forever'],
];

function MaintenanceSection({ prefs, updater, role }: Pick<AdvancedPanelProps, 'prefs' | 'updater'> & { role: string }) {
  const { t } = useI18n();
  const p = prefs.preferences;
  const disabled = prefs.status.loading || prefs.status.saving || !prefs.status.loaded;
  // While hosting, the model serves the paired devices, so it is not unloaded from here.
  const unloadDisabled = disabled || role === 'server';
  const options = (list: [string, TextKey][]) => list.map(([id, key]) => ({ id, label: t(key) }));
  return (
    <Section title={t('advanced.housekeepingSection')}>
      {/* A paired client holds no model here, so there is nothing to free. */}
      {role === 'client' ? null : (
        <SettingsRow label={t('settings.unloadLabel')} desc={t('settings.unloadDesc')} disabled={unloadDisabled}>
          <SelectMenu aria-label={t('settings.unloadLabel')} disabled={unloadDisabled} value={p.idleUnload} options={options(UNLOAD)} onChange={(v) => prefs.patchPreferences({ idleUnload: v as typeof p.idleUnload })} />
        </SettingsRow>
      )}
      <UpdateChannelRow updater={updater} />
      <SettingsRow label={t('settings.autoCleanHistoryLabel')} desc={t('settings.autoCleanHistoryDesc')} disabled={disabled}>
        <SelectMenu
          aria-label={t('settings.autoCleanHistoryLabel')}
          disabled={disabled}
          value={p.historyRetention}
          options={options(HISTORY)}
          onChange={(v) => prefs.patchPreferences({ historyRetention: v as typeof p.historyRetention })}
        />
      </SettingsRow>
    </Section>
  );
}

function FeaturesSection({ prefs, onOpenHotwords, hotWordsEnabled, setHotWordsEnabled }: Pick<AdvancedPanelProps, 'prefs' | 'onOpenHotwords' | 'hotWordsEnabled' | 'setHotWordsEnabled'>) {
  const { t } = useI18n();
  const p = prefs.preferences;
  const disabled = prefs.status.loading || prefs.status.saving || !prefs.status.loaded;
  const pickFolder = async () => {
    try {
      const picked = await dialog.open({ directory: true, multiple: false, defaultPath: p.outputDirectory ?? undefined });
      const dir = Array.isArray(picked) ? picked[0] : picked;
      if (dir) prefs.patchPreferences({ outputDirectory: dir });
    } catch (error) {
      console.warn('Failed to pick the transcript output directory', error);
    }
  };
  return (
    <Section title={t('advanced.featuresSection')}>
      <RecordingRows disabled={disabled} />
      <SettingsRow label={t('advanced.autoSaveTranscript.label')} desc={t('advanced.autoSaveTranscript.desc')} disabled={disabled}>
        <Toggle disabled={disabled} value={p.autoSave} onChange={(autoSave) => prefs.patchPreferences({ autoSave })} />
      </SettingsRow>
      {p.autoSave ? (
        <SettingsRow
          label={t('advanced.autoSaveTranscript.outputDirLabel')}
          desc={
            <>
              {t('advanced.autoSaveTranscript.outputDirDesc')} <span className="settings-path selectable-content">{p.outputDirectory ?? t('advanced.autoSaveTranscript.outputDirDefault')}</span>
            </>
          }
          disabled={disabled}
        >
          <button type="button" className="btn" disabled={disabled} onClick={() => void pickFolder()}>
            {t('advanced.autoSaveTranscript.outputDirChange')}
          </button>
          {p.outputDirectory ? (
            <button type="button" className="btn" disabled={disabled} onClick={() => prefs.patchPreferences({ outputDirectory: null })}>
              {t('common.clear')}
            </button>
          ) : null}
        </SettingsRow>
      ) : null}
      <SettingsRow label={t('advanced.hotWordsLabel')} desc={t('advanced.hotWordsDesc')}>
        <Toggle value={hotWordsEnabled} onChange={setHotWordsEnabled} />
        <button type="button" className="btn" onClick={onOpenHotwords}>
          {t('settings.manage')}
        </button>
      </SettingsRow>
    </Section>
  );
}

type ExperimentalFeature = 'showQuant' | 'hostAsServer' | 'clientMode' | 'showTweaks' | 'timestamps';

function ExperimentalSection({
  prefs,
  tweaksEnabled,
  setTweaksEnabled,
  showQuant,
  setShowQuant,
  remote,
  restartDaemon,
}: Pick<AdvancedPanelProps, 'prefs' | 'tweaksEnabled' | 'setTweaksEnabled' | 'showQuant' | 'setShowQuant' | 'remote' | 'restartDaemon'>) {
  const { t } = useI18n();
  const [query, setQuery] = useState('');
  // Each row is named by its build feature, which also names its texts.
  const row = (feature: ExperimentalFeature, control: (label: string, desc: string) => ReactNode) => {
    const label = t(`advanced.exp.${feature}.label`);
    const desc = t(`advanced.exp.${feature}.desc`);
    return { feature, label, desc, control: () => control(label, desc) };
  };
  const toggle = (value: boolean, set: (on: boolean) => void, disabledReason: string | null) => (label: string, desc: string) => (
    <ExperimentalRow label={label} desc={desc} disabledReason={disabledReason}>
      <Toggle aria-label={label} value={value} disabled={disabledReason !== null} onChange={set} />
    </ExperimentalRow>
  );
  // The model in use has to produce word times for the switch to mean anything.
  const timestampsReason = prefs.capabilities.wordTimestamps === 'supported' ? null : t('advanced.exp.unsupported');
  const rows = [
    row('showQuant', toggle(showQuant, setShowQuant, null)),
    ...(remote
      ? [
          row('hostAsServer', () => <HostAsServerRow remote={remote} restartDaemon={restartDaemon} disabledReason={null} />),
          row('clientMode', () => <ClientModeRow remote={remote} disabledReason={null} />),
        ]
      : []),
    row('showTweaks', toggle(tweaksEnabled, setTweaksEnabled, null)),
    row('timestamps', toggle(prefs.preferences.wordTimestamps, (wordTimestamps) => prefs.patchPreferences({ wordTimestamps }), timestampsReason)),
  ].filter((r) => featureEnabled(r.feature));
  const needle = query.trim().toLocaleLowerCase();
  const shown = rows.filter((r) => `${r.label} ${r.desc}`.toLocaleLowerCase().includes(needle));
  return (
    <Section title={t('advanced.expSection')}>
      <p className="settings-note">{t('advanced.expNote')}</p>
      <div className="settings-search">
        <Icon name="search" size={14} />
        <input type="search" aria-label={t('advanced.expSearch')} placeholder={t('advanced.expSearch')} value={query} onChange={(e) => setQuery(e.target.value)} />
        {query ? (
          <button type="button" className="icon-btn" aria-label={t('common.clear')} title={t('common.clear')} onClick={() => setQuery('')}>
            <Icon name="close" size={12} />
          </button>
        ) : null}
      </div>
      {shown.length === 0 ? <p className="settings-note">{t('advanced.expEmpty', { query: query.trim() })}</p> : null}
      {shown.map((r) => (
        <Fragment key={r.feature}>{r.control()}</Fragment>
      ))}
    </Section>
  );
}

function ResetSection({ prefs }: Pick<AdvancedPanelProps, 'prefs'>) {
  const { t } = useI18n();
  const [asking, setAsking] = useState(false);
  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const timer = setTimeout(() => setDone(false), RESET_NOTICE_MS);
    return () => clearTimeout(timer);
  }, [done]);
  return (
    <Section title={t('advanced.resetSection')}>
      <SettingsRow label={t('settings.resetLabel')} desc={done ? <span role="status">{t('advanced.resetDone')}</span> : t('settings.resetDesc')}>
        <button type="button" className="btn" onClick={() => setAsking(true)}>
          {t('common.reset')}
        </button>
      </SettingsRow>
      {asking ? (
        <ConfirmDialog
          title={t('settings.resetLabel')}
          body={t('settings.resetDesc')}
          confirmLabel={t('advanced.resetConfirm')}
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void prefs.handleResetPreferences().then(setDone);
          }}
        />
      ) : null}
    </Section>
  );
}

const DOCS: { name: BundledDoc; title: TextKey; desc: TextKey }[] = [
  { name: 'ACKNOWLEDGMENTS.md', title: 'advanced.acknowledgmentsLabel', desc: 'advanced.acknowledgmentsDesc' },
  { name: 'THIRD-PARTY-LICENSES.md', title: 'advanced.licensesLabel', desc: 'advanced.licensesDesc' },
];

function DiagnosticsSection() {
  const { t } = useI18n();
  const [copying, setCopying] = useState(false);
  const [copyNote, setCopyNote] = useState<{ ok: boolean } | null>(null);
  const [logFailed, setLogFailed] = useState(false);
  const [doc, setDoc] = useState<(typeof DOCS)[number] | null>(null);
  const copy = async () => {
    setCopying(true);
    setCopyNote(null);
    try {
      const text = await invoke<string>('collect_gpu_diagnostics');
      await navigator.clipboard.writeText(String(text));
      setCopyNote({ ok: true });
    } catch {
      setCopyNote({ ok: false });
    } finally {
      setCopying(false);
    }
  };
  return (
    <Section title={t('advanced.aboutSection')}>
      <SettingsRow
        label={t('advanced.gpuDiagnosticsLabel')}
        desc={copyNote ? <span className={copyNote.ok ? undefined : 'settings-warn'}>{t(copyNote.ok ? 'advanced.gpuDiagnosticsCopied' : 'advanced.gpuDiagnosticsError')}</span> : t('advanced.gpuDiagnosticsDesc')}
      >
        <button type="button" className="btn" disabled={copying} onClick={() => void copy()}>
          <Icon name="copy" size={14} />
          {t('advanced.gpuDiagnosticsCopy')}
        </button>
      </SettingsRow>
      <SettingsRow
        label={t('advanced.diagnosticsLogDirLabel')}
        desc={logFailed ? <span className="settings-warn">{t('advanced.diagnosticsLogDirError')}</span> : t('advanced.diagnosticsLogDirDesc')}
      >
        <button
          type="button"
          className="btn"
          onClick={() => {
            setLogFailed(false);
            invoke('open_log_directory').catch(() => setLogFailed(true));
          }}
        >
          {t('advanced.diagnosticsLogDirAction')}
        </button>
      </SettingsRow>
      {DOCS.map((d) => (
        <SettingsRow key={d.name} label={t(d.title)} desc={t(d.desc)}>
          <button type="button" className="btn" aria-label={`${t('advanced.aboutView')} ${t(d.title)}`} onClick={() => setDoc(d)}>
            {t('advanced.aboutView')}
          </button>
        </SettingsRow>
      ))}
      {doc ? <BundledDocViewer name={doc.name} title={t(doc.title)} onClose={() => setDoc(null)} /> : null}
    </Section>
  );
}

// "v" and the engine's version, or a dash while it is unknown.
export const footerCore = (engineVersion: string | null) => (engineVersion ? `v ${engineVersion}` : '—');

export function AdvancedPanel(props: AdvancedPanelProps) {
  const { t } = useI18n();
  const role = props.remote?.state.role ?? 'local';
  // A paired client computes on its server, so this machine's devices and models are not offered.
  const client = role === 'client';
  return (
    <div className="advanced-panel">
      {client ? null : <ComputeSection prefs={props.prefs} deviceInfo={props.deviceInfo} />}
      {role === 'server' ? <ServerCard remote={props.remote!} /> : null}
      {client ? null : <DownloadRows accel={props.chinaAccel} restartDaemon={props.restartDaemon} />}
      <MaintenanceSection prefs={props.prefs} updater={props.updater} role={role} />
      <FeaturesSection {...props} />
      <ExperimentalSection {...props} />
      <ResetSection prefs={props.prefs} />
      <p className="settings-note">
        <Icon name="lock" size={12} /> {t('advanced.warning')}
      </p>
      <DiagnosticsSection />
      <p className="settings-foot">{t('advanced.footMeta', { app: APP_VERSION, core: footerCore(props.engineVersion), build: BUILD_LABEL })}</p>
    </div>
  );
}
