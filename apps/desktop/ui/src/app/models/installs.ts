import type { Translate } from '../../shared/i18n';
import { errorText, logUiError } from '../../shared';
import { controlPull, daemonErrorMessage, listActivePulls, type FetchLike, type PullSnapshot } from '../../shared/kernel';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { requiredVersion } from './installGates';
import { findVariant, hasPageRow, isAsr, type ModelListEntry } from './modelList';
import { DaemonGenerationChangedError, resumePullTracking, startPull, type PullOptions } from './pullClient';
import { isFinalState, isInstalledState, type TransferStore } from './transferStore';

// Installs, cancels and resumes model downloads: one transfer per pull, bound to the kernel
// generation that runs it, checked for ownership after every wait so that a cancelled or
// superseded transfer never touches the store or the default model again.

export type InstallResult = { status: 'installed'; models: readonly ModelListEntry[] } | { status: 'canceled'; message: string } | { status: 'failed'; message: string };

export interface InstallDeps {
  store: TransferStore;
  models: () => readonly ModelListEntry[];
  ensureDaemonReady: () => Promise<DaemonEndpoint>;
  currentEndpoint: () => DaemonEndpoint | null;
  refreshModels: () => Promise<readonly ModelListEntry[]>;
  defaultCommitted: () => boolean;
  setDefault: (pull: string) => Promise<void>;
  engineVersion: () => string | null;
  t: Translate;
  fetch?: FetchLike;
}

type JobRunner = (options: PullOptions) => Promise<PullSnapshot>;

interface Active {
  generation: string | null;
  owner: object;
  promise: Promise<InstallResult>;
}

// Where failures are logged from.
const PULL = { source: 'models.pull' };
const CANCEL_PULL = { source: 'models.cancelPull' };

const WATCHDOG_MS = 15_000;
export const CANCELED = 'Model download canceled.';
const canceled = (message = CANCELED): InstallResult => ({ status: 'canceled', message });
const cancelKey = (generation: string, jobId: string) => `${generation}:${jobId}`;
const RUNNING = new Set(['downloading', 'verifying']);
// What the kernel can run again: a job it stopped without the user (paused at its shutdown,
// failed on the network) keeps its bytes; a finished or cancelled one is never offered again.
const NOT_RESUMABLE = new Set(['completed', 'already_installed', 'canceled']);
const resumable = (state: string) => !RUNNING.has(state) && !NOT_RESUMABLE.has(state);

export class InstallOrchestrator {
  private readonly active = new Map<string, Active>();
  private readonly controllers = new Map<string, { generation: string; controller: AbortController }>();
  private readonly userCancelled = new Set<string>();
  private reconciledToken: string | null = null;
  private reconcilingToken: string | null = null;
  private readonly reconciling = new Map<string, Promise<void>>();

  constructor(private readonly deps: InstallDeps) {}

  private owns(pull: string, owner: object): boolean {
    return this.active.get(pull)?.owner === owner;
  }

  handleInstallModel = (pull: string, { acceptLicense = false }: { acceptLicense?: boolean } = {}): Promise<InstallResult> => {
    const { store, t } = this.deps;
    const joined = this.active.get(pull);
    if (joined) return joined.promise;
    const stored = store.getTransfer(pull);
    if (stored && !isFinalState(stored.snapshot?.state) && !stored.awaitingResume) return Promise.resolve({ status: 'failed', message: t('models.installInProgress') });
    const owner = this.deps.models().find((m) => m.variants.some((v) => v.pull === pull));
    const needs = owner ? requiredVersion(owner, this.deps.engineVersion()) : null;
    if (needs) return Promise.resolve({ status: 'failed', message: t('models.requiresUpdate', { version: needs }) });

    store.setTransferError(null);
    const pending = {};
    const promise = (async (): Promise<InstallResult> => {
      let endpoint: DaemonEndpoint;
      try {
        endpoint = await this.deps.ensureDaemonReady();
      } catch (error) {
        if (this.owns(pull, pending)) this.active.delete(pull);
        throw error;
      }
      // A cancel while the kernel was starting replaced the pending owner.
      if (!this.owns(pull, pending)) return canceled();
      store.beginTransfer(pull, endpoint.token);
      return this.runTransfer(pull, endpoint.token, (options) => startPull(async () => endpoint, pull, { ...options, acceptLicense }));
    })();
    this.active.set(pull, { generation: null, owner: pending, promise });
    return promise;
  };

  private runTransfer(pull: string, generation: string, runJob: JobRunner): Promise<InstallResult> {
    const { store, t } = this.deps;
    const owner = {};
    const controller = new AbortController();
    this.controllers.set(pull, { generation, controller });
    const gone = () => controller.signal.aborted || !this.owns(pull, owner);
    let jobId: string | null = null;
    // Cancelled by the user here, or by whoever else asked the kernel to.
    let cancelled = false;

    const promise = (async (): Promise<InstallResult> => {
      // No word from the kernel for a while: the view lets go, the job runs on.
      // A transfer already let go (cancelled, or a new kernel's) is not stuck.
      let watchdog: ReturnType<typeof setTimeout> | null = setTimeout(() => {
        watchdog = null;
        if (!this.owns(pull, owner)) return;
        this.active.delete(pull);
        store.endTransfer(pull, generation);
        store.setTransferError(t('models.installStalled'));
      }, WATCHDOG_MS);
      const stopWatchdog = () => {
        if (watchdog !== null) clearTimeout(watchdog);
        watchdog = null;
      };
      const entry = this.deps.models().find((m) => findVariant(m, pull) !== undefined);
      const asr = entry !== undefined && isAsr(entry);
      const wasDefault = asr && entry.variants.some((v) => v.pull === pull && v.isDefault);
      try {
        const final = await runJob({
          onSnapshot: (snapshot) => {
            stopWatchdog();
            jobId = snapshot.jobId;
            if (this.userCancelled.has(cancelKey(generation, snapshot.jobId))) {
              cancelled = true;
              return;
            }
            if (snapshot.state === 'canceled') cancelled = true;
            store.recordSnapshot(snapshot, generation);
          },
          onCoalescedCancelWait: (snapshot) => {
            stopWatchdog();
            store.recordSnapshot({ ...snapshot, state: 'canceling' }, generation);
          },
          isAborted: () => !this.owns(pull, owner),
          signal: controller.signal,
          currentEndpoint: this.deps.currentEndpoint,
          fetch: this.deps.fetch,
        });
        if (gone()) return canceled();
        const target = !this.deps.defaultCommitted() && final.installedPull ? final.installedPull : wasDefault ? (final.installedPull ?? pull) : null;
        // The list learns of the new pack first: only an installed variant can become the default.
        const models = await this.deps.refreshModels();
        if (gone()) return canceled();
        if (!asr || !target) return { status: 'installed', models };
        // The pack is on disk either way; a refused default is the chip's to show.
        await this.deps.setDefault(target).catch((error: unknown) =>
          logUiError({ source: PULL.source, message: 'Could not make the installed model the default.', diagnostic: errorText(error) }),
        );
        if (gone()) return canceled();
        return { status: 'installed', models: this.deps.models() };
      } catch (error) {
        if (gone()) return canceled();
        if (error instanceof DaemonGenerationChangedError) return canceled(error.message);
        const text = errorText(error);
        if (cancelled || /cancell?ed/i.test(text)) return canceled(text);
        const message = daemonErrorMessage(error, t, PULL.source);
        store.setTransferError(message);
        return { status: 'failed', message };
      } finally {
        stopWatchdog();
        if (jobId) this.userCancelled.delete(cancelKey(generation, jobId));
        if (this.controllers.get(pull)?.controller === controller) this.controllers.delete(pull);
        // Whoever took the pull from this transfer (a cancel, the watchdog, a new kernel) ended
        // it then; what the store holds now may be a newer install's.
        if (this.owns(pull, owner)) {
          this.active.delete(pull);
          store.endTransfer(pull, generation, jobId);
        }
      }
    })();
    this.active.set(pull, { generation, owner, promise });
    return promise;
  }

  handleCancelModelTransfer = async (pull: string): Promise<void> => {
    const { store, t } = this.deps;
    const stored = store.getTransfer(pull);
    // A finished job is past cancelling; stopping now would only skip making it the default.
    if (isInstalledState(stored?.snapshot?.state)) return;
    const jobId = stored?.snapshot?.jobId ?? null;
    const generation = stored?.generation ?? null;
    this.controllers.get(pull)?.controller.abort();
    this.controllers.delete(pull);
    this.active.delete(pull);
    if (generation !== null) store.endTransfer(pull, generation);
    const key = generation !== null && jobId !== null ? cancelKey(generation, jobId) : null;
    if (key) this.userCancelled.add(key);
    const forget = () => key && this.userCancelled.delete(key);
    try {
      const endpoint = await this.deps.ensureDaemonReady();
      // A new kernel has no such job.
      if (endpoint.token !== generation) return void forget();
      const jobs = jobId !== null ? [jobId] : (await listActivePulls(endpoint.url, this.deps.fetch)).filter((j) => j.pull === pull).map((j) => j.jobId);
      for (const id of jobs) await controlPull(endpoint.url, id, 'cancel', this.deps.fetch);
    } catch (error) {
      forget();
      store.setTransferError(daemonErrorMessage(error, t, CANCEL_PULL.source));
      throw error;
    }
  };

  handleResumeModelTransfer = (pull: string): Promise<InstallResult> | null => {
    const { store } = this.deps;
    const stored = store.getTransfer(pull);
    const snapshot = stored?.snapshot;
    if (!stored || !snapshot || !resumable(snapshot.state) || this.active.has(pull)) return null;
    const generation = stored.generation;
    store.setTransferError(null);
    store.setAwaitingResume(pull, generation, false);
    return this.runTransfer(pull, generation, async (options) => {
      options.onSnapshot?.(snapshot);
      const endpoint = await this.deps.ensureDaemonReady();
      if (endpoint.token !== generation) throw new DaemonGenerationChangedError();
      await controlPull(endpoint.url, snapshot.jobId, 'resume', this.deps.fetch);
      return resumePullTracking(async () => endpoint, snapshot.jobId, options);
    });
  };

  // What a new kernel still runs: downloads are followed again, other jobs wait for the user.
  resumeActivePulls = (endpoint: DaemonEndpoint): Promise<void> => {
    const token = endpoint.token;
    if (this.reconciledToken === token) return Promise.resolve();
    const inFlight = this.reconciling.get(token);
    if (inFlight) return inFlight;
    this.reconcilingToken = token;
    for (const [pull, c] of this.controllers) {
      if (c.generation === token) continue;
      c.controller.abort();
      this.controllers.delete(pull);
    }
    for (const [pull, a] of this.active) if (a.generation !== null && a.generation !== token) this.active.delete(pull);
    const { store } = this.deps;
    store.keepGeneration(token);
    const run = (async () => {
      const jobs = await listActivePulls(endpoint.url, this.deps.fetch);
      if (this.reconcilingToken !== token) return;
      // The kernel lists jobs in the order they started: a pull's latest job tells where it stands.
      const latest = new Map(jobs.map((job) => [job.pull, job]));
      for (const job of latest.values()) {
        if (this.active.get(job.pull)?.generation === token) continue;
        const stored = store.getTransfer(job.pull);
        if (stored && stored.generation === token && !isFinalState(stored.snapshot?.state)) continue;
        if (NOT_RESUMABLE.has(job.state)) continue;
        const running = RUNNING.has(job.state);
        // A stopped job waits for the user, who can resume or cancel it only from its row; one
        // without a row (a model the store does not offer) would wait for good.
        if (!running && !hasPageRow(this.deps.models(), job.pull)) continue;
        store.beginTransfer(job.pull, token);
        if (running) {
          void this.runTransfer(job.pull, token, (options) => {
            options.onSnapshot?.(job);
            return resumePullTracking(async () => endpoint, job.jobId, options);
          });
        } else {
          store.recordSnapshot(job, token);
          store.setAwaitingResume(job.pull, token, true);
        }
      }
      this.reconciledToken = token;
    })();
    this.reconciling.set(token, run);
    const clear = () => this.reconciling.delete(token);
    run.then(clear, clear);
    return run;
  };
}
