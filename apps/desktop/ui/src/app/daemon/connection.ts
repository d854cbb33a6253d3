import { checkReply, DaemonClientError, errorText, logUiError } from '../../shared';
import type { HealthIdentity } from '../../shared/kernel';
import { DEFAULT_DEVICE_INFO, profileFromShell, profileWithKernelDevices, type DeviceInfo } from './deviceProfile';
import { findVariant, isAsr, preferredInstalledVariant, type ModelListEntry } from '../models/modelList';
import { writeDefaultModel, type DefaultModelInfo, type ModelRefresh } from '../models/modelSource';
import { replyOrder } from '../../shared/replyOrder';
import { checkIdentity, endpointFromStatus, readDaemonEndpoint, readDaemonStatus, sameEndpoint, type DaemonEndpoint } from './endpoint';

export type DaemonState = 'starting' | 'ready' | 'offline';

export interface ConnectionSnapshot {
  daemon: DaemonState;
  daemonEndpoint: DaemonEndpoint | null;
  engineVersion: string | null;
  daemonModelInstalled: boolean | null;
  daemonModelResident: boolean | null;
  daemonLastError: string | null;
  recognizedAudioExtensions: string[];
  deviceInfo: DeviceInfo;
  models: ModelListEntry[];
  defaultModelInfo: DefaultModelInfo | null;
  languageLabels: Record<string, Record<string, string>>;
  catalogError: string | null;
  // Why the kernel's list of installed models could not be read; null once it was.
  modelsError: string | null;
}

export interface ConnectionDeps {
  invoke: <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  health: (url: string, timeoutMs: number) => Promise<HealthIdentity>;
  devices: (url: string) => Promise<unknown>;
  // The list for a kernel, or from the catalogue alone without one; the default of the served
  // kernel when this computer serves remote clients.
  models: (url: string | null, fitGB: number, operatorRemote: boolean) => Promise<ModelRefresh>;
  sleep: (ms: number) => Promise<void>;
}

const READY_ATTEMPTS = 30;
const PROBE_MS = 2_000;
const RESIDENCY_ROUNDS = 12;

// The main window's one view of the kernel process: start, restart, revive and adoption of an
// endpoint only after the answering process proved it is the one the application started.
export class DaemonConnection {
  private state: ConnectionSnapshot = {
    daemon: 'starting',
    daemonEndpoint: null,
    engineVersion: null,
    daemonModelInstalled: null,
    daemonModelResident: null,
    daemonLastError: null,
    recognizedAudioExtensions: [],
    deviceInfo: DEFAULT_DEVICE_INFO,
    models: [],
    defaultModelInfo: null,
    languageLabels: {},
    catalogError: null,
    modelsError: null,
  };
  private current: DaemonEndpoint | null = null;
  private inFlight: Promise<DaemonEndpoint> | null = null;
  private reviving: Promise<DaemonEndpoint> | null = null;
  private loop: Promise<void> | null = null;
  private rerun = false;
  private readonly listeners = new Set<() => void>();
  private operatorRemote = false;

  constructor(private readonly deps: ConnectionDeps) {}

  snapshot = (): ConnectionSnapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private publish(patch: Partial<ConnectionSnapshot>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  currentEndpoint = (): DaemonEndpoint | null => this.current;

  ensureDaemonReady = (): Promise<DaemonEndpoint> => {
    if (this.current) return Promise.resolve(this.current);
    if (this.inFlight) return this.inFlight;
    return this.track(async () => {
      this.publish({ daemon: 'starting' });
      return this.launch('daemon_start');
    });
  };

  restartDaemon = async (): Promise<void> => {
    if (this.loop) {
      this.rerun = true;
      return this.loop;
    }
    this.loop = (async () => {
      try {
        do {
          this.rerun = false;
          await this.restartOnce();
        } while (this.rerun);
      } finally {
        this.loop = null;
      }
    })();
    return this.loop;
  };

  reviveDaemonEndpoint = (): Promise<DaemonEndpoint> => {
    if (this.reviving) return this.reviving;
    if (this.inFlight) return this.inFlight;
    if (!this.current) return this.ensureDaemonReady();
    const endpoint = this.current;
    const run = (async () => {
      if (await this.liveHealth(endpoint)) return endpoint;
      const replaced = await this.handedOver(endpoint);
      if (replaced) return replaced;
      await this.restartDaemon().catch(() => undefined);
      if (!this.current) throw new Error('Vestral daemon could not be revived.');
      return this.current;
    })();
    this.reviving = run;
    const clear = () => {
      if (this.reviving === run) this.reviving = null;
    };
    run.then(clear, clear);
    return run;
  };

  // One health read of the adopted kernel, for the visible-window poll. A failed one changes
  // nothing but the endpoint, when the application now serves another kernel in its place.
  pollHealth = async (): Promise<void> => {
    const endpoint = this.current;
    if (!endpoint || this.state.daemon !== 'ready') return;
    try {
      const health = await this.deps.health(endpoint.url, 15_000);
      if (this.current === endpoint) this.publish({ daemonModelInstalled: health.modelInstalled, daemonModelResident: health.modelResident });
    } catch {
      if (!this.reviving && !this.inFlight) await this.handedOver(endpoint);
    }
  };

  // The shell's hardware profile, then the list for it and the kernel's devices when one is
  // adopted already.
  loadHardwareProfile = async (): Promise<void> => {
    try {
      const profile = profileFromShell(await this.deps.invoke<unknown>('desktop_hardware_profile'));
      if (profile) this.publish({ deviceInfo: profile });
    } catch {
      // the built-in profile stays
    }
    const endpoint = this.current;
    await Promise.all([this.refreshModels(endpoint), endpoint ? this.loadDevices(endpoint) : undefined]);
  };

  private async loadDevices(endpoint: DaemonEndpoint): Promise<void> {
    try {
      const reply = await this.deps.devices(endpoint.url);
      if (this.current !== endpoint) return;
      const merged = profileWithKernelDevices(this.state.deviceInfo, reply);
      if (merged) this.publish({ deviceInfo: merged });
    } catch {
      // the profile stays as it is
    }
  }

  // While this computer serves remote clients the default read and written is the served kernel's.
  setOperatorRemote = (on: boolean): void => {
    if (on === this.operatorRemote) return;
    this.operatorRemote = on;
    if (this.current) void this.refreshModels();
  };

  // Makes an installed ASR entry's variant (the one the key names, else its preferred installed
  // one) the kernel's default, then reads the list and health of the kernel again.
  setDefault = async (key: string): Promise<void> => {
    const entry = this.state.models.find((m) => isAsr(m) && (m.id === key || findVariant(m, key) !== undefined));
    const variant = entry ? (findVariant(entry, key) ?? preferredInstalledVariant(entry)) : undefined;
    if (!entry || !variant?.installed) throw new Error(`Cannot set default: '${key}' is not an installed model.`);
    await writeDefaultModel(variant.pull, this.operatorRemote, this.deps.invoke);
    const endpoint = this.current;
    if (!endpoint) return;
    await this.refreshModels(endpoint);
    try {
      const health = await this.deps.health(endpoint.url, 15_000);
      if (this.current !== endpoint) return;
      this.publish({ daemonModelInstalled: health.modelInstalled, daemonModelResident: health.modelResident });
      if (!health.modelResident) void this.pollResidency(endpoint);
    } catch {
      // the next health poll catches up
    }
  };

  private reconciled = false;

  // Once per window: with no committed default and exactly one installed ASR model, that model
  // becomes the default.
  private async reconcileDefault(): Promise<void> {
    if (this.reconciled) return;
    this.reconciled = true;
    const info = this.state.defaultModelInfo;
    if (info && info.status === 'installed' && info.activation === 'committed') return;
    const candidates = this.state.models.filter((m) => isAsr(m) && m.installed);
    if (candidates.length !== 1) return;
    const variant = preferredInstalledVariant(candidates[0]!);
    if (!variant) return;
    await this.setDefault(variant.pull).catch((error: unknown) => console.warn('Startup default-model reconciliation failed', error));
  }

  private restartOnce(): Promise<DaemonEndpoint> {
    this.publish({ daemon: 'starting' });
    this.current = null;
    this.publish({ daemonEndpoint: null });
    return this.track(async () => {
      await this.deps.sleep(120);
      return this.launch('daemon_restart');
    });
  }

  private track(run: () => Promise<DaemonEndpoint>): Promise<DaemonEndpoint> {
    const promise = run().catch((error: unknown) => {
      this.publish({ daemon: 'offline', daemonLastError: errorText(error) });
      throw error;
    });
    this.inFlight = promise;
    const clear = () => {
      if (this.inFlight === promise) this.inFlight = null;
    };
    promise.then(clear, clear);
    return promise;
  }

  private async launch(cmd: 'daemon_start' | 'daemon_restart'): Promise<DaemonEndpoint> {
    const endpoint = endpointFromStatus(checkReply(cmd, await this.deps.invoke<unknown>(cmd), readDaemonStatus));
    const health = await this.waitReady(endpoint);
    await this.adopt(endpoint, health);
    return endpoint;
  }

  // The model list for the adopted kernel, or the catalogue's alone before one is adopted; a
  // failure is logged and leaves the list as it was. A list older than one shown (from before a
  // new default or the other kernel's default) is dropped.
  private readonly refreshes = replyOrder();
  refreshModels = async (endpoint: DaemonEndpoint | null = this.current): Promise<void> => {
    const fresh = this.refreshes();
    try {
      const refresh = await this.deps.models(endpoint?.url ?? null, this.state.deviceInfo.fitGB, this.operatorRemote);
      if (this.current === endpoint && fresh()) this.publish({ ...refresh, modelsError: null });
    } catch (error) {
      const diagnostic = error instanceof DaemonClientError && error.diagnostic ? `${error.message}\n${error.diagnostic}` : errorText(error);
      logUiError({ source: 'daemon.refreshModels', message: 'Could not refresh the model list.', diagnostic });
      // The list kept is not the kernel's answer: pages say so rather than that nothing is installed.
      if (endpoint !== null && this.current === endpoint && fresh()) this.publish({ modelsError: diagnostic });
    }
  };

  private async waitReady(endpoint: DaemonEndpoint): Promise<HealthIdentity> {
    let last = '';
    for (let attempt = 1; attempt <= READY_ATTEMPTS; attempt++) {
      try {
        const health = await this.deps.health(endpoint.url, 15_000);
        checkIdentity(health, endpoint);
        const reported = checkReply('daemon_endpoint', await this.deps.invoke<unknown>('daemon_endpoint'), readDaemonEndpoint);
        if (!sameEndpoint(reported, endpoint)) {
          throw new Error('Vestral daemon endpoint changed while waiting for health.');
        }
        return health;
      } catch (error) {
        last = errorText(error);
        if (attempt < READY_ATTEMPTS) await this.deps.sleep(250);
      }
    }
    throw new Error(`Vestral daemon did not become ready at ${endpoint.url}. ${last}`);
  }

  private async adopt(endpoint: DaemonEndpoint, health: HealthIdentity): Promise<void> {
    this.current = endpoint;
    this.publish({
      daemonEndpoint: endpoint,
      engineVersion: health.serverVersion,
      daemonModelInstalled: health.modelInstalled,
      daemonModelResident: health.modelResident,
      ...(health.recognizedAudioExtensions.length ? { recognizedAudioExtensions: health.recognizedAudioExtensions } : {}),
    });
    // Ready only once the model list of this kernel has settled.
    await this.refreshModels(endpoint);
    if (this.current !== endpoint) return;
    this.publish({ daemon: 'ready', daemonLastError: null });
    void this.reconcileDefault();
    if (!health.modelResident) void this.pollResidency(endpoint);
    void this.loadDevices(endpoint);
  }

  private async pollResidency(endpoint: DaemonEndpoint): Promise<void> {
    for (let round = 0; round < RESIDENCY_ROUNDS; round++) {
      await this.deps.sleep(400);
      if (this.current !== endpoint) return;
      try {
        const health = await this.deps.health(endpoint.url, 15_000);
        if (this.current !== endpoint) return;
        this.publish({ daemonModelResident: health.modelResident });
        if (health.modelResident) return;
      } catch {
        // the next round tries again
      }
    }
  }

  // The health of the kernel at `endpoint` when it answers in time as that process; else null.
  private async liveHealth(endpoint: DaemonEndpoint): Promise<HealthIdentity | null> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error('daemon liveness probe timed out')), PROBE_MS);
    });
    try {
      const health = await Promise.race([this.deps.health(endpoint.url, PROBE_MS), timeout]);
      checkIdentity(health, endpoint);
      return health;
    } catch {
      return null;
    } finally {
      clearTimeout(timer);
    }
  }

  // The kernel the application serves in place of `endpoint`, which it restarted on its own (a
  // backend switch does), adopted once it proves to be that process; null when there is none.
  private async handedOver(endpoint: DaemonEndpoint): Promise<DaemonEndpoint | null> {
    let reported: DaemonEndpoint;
    try {
      reported = checkReply('daemon_endpoint', await this.deps.invoke<unknown>('daemon_endpoint'), readDaemonEndpoint);
    } catch {
      return null;
    }
    if (sameEndpoint(reported, endpoint)) return null;
    const health = await this.liveHealth(reported);
    if (!health || this.current !== endpoint) return null;
    await this.adopt(reported, health);
    return reported;
  }
}
