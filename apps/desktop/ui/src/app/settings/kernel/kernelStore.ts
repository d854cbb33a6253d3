import { useEffect, useSyncExternalStore } from 'react';
import { invoke, listen } from '../../../shared';
import { replyOrder } from '../../../shared/replyOrder';
import { Observable } from '../../realtimeSession/observable';

// The accelerator kernels: the kernel status the shell's kernel commands answer, the download
// sizes, and one view of the operation under way, shared by every accelerator view of a window.

export const ACCELERATORS = ['vulkan', 'cuda', 'hip'] as const;
export type Accelerator = (typeof ACCELERATORS)[number];

export interface KernelBackendEntry {
  backend: string;
  ready: boolean;
  libraryState?: string;
  installedSizeBytes: number | null;
}

export interface KernelMaintenance {
  promptRequired: boolean;
  consent: string;
  degradedReason: string | null;
  pendingBackend: string | null;
  pendingInstallState: string | null;
  retryNotBeforeUnixSeconds: number | null;
}

export interface KernelStatus {
  selected: string;
  preferred: string;
  backends: KernelBackendEntry[];
  maintenance: KernelMaintenance;
  fallbackReason?: string | null;
}

export interface KernelSizeEntry {
  sizeBytes?: number;
  requiredDownloadSizeBytes?: number;
  requiredPluginDownloadSizeBytes?: number;
  requiredVendorDownloadSizeBytes?: number;
  vendorSizeBytes?: number;
  catalogActivatedPackCount?: number;
}

export interface KernelError {
  kind: string;
  message?: string;
}

export type KernelView =
  | { phase: 'idle' }
  | { phase: 'confirming'; backend: string; purpose: 'switch' | 'install' }
  | { phase: 'switching'; backend: string; step: string; bytesDone?: number; bytesTotal?: number; speedBps?: number }
  | { phase: 'error'; backend: string; error: KernelError };

export interface KernelState {
  status: KernelStatus | null;
  sizes: Record<string, KernelSizeEntry>;
  sizesState: 'loading' | 'ready' | 'unavailable';
  view: KernelView;
  // The detailed accelerator views mounted in this window; while one shows an operation the
  // main window's banner stays out of its way.
  detailedSurfaceCount: number;
}

interface KernelProgress {
  backend: string;
  phase: string;
  bytesDone?: number;
  bytesTotal?: number;
  speedBps?: number;
}

const SIZES_TIMEOUT_MS = 12_000;
const IDLE: KernelView = { phase: 'idle' };

const store = new Observable<KernelState>({ status: null, sizes: {}, sizesState: 'loading', view: IDLE, detailedSurfaceCount: 0 });
let listening = false;
let sizesRequested = false;
let sequence = 0;
// The shell runs each status read as its own task, so reads may answer out of order: one asked
// before a status already shown would put back an older state.
const statusReads = replyOrder();
// A status a command answered with is the newest there is.
const answeredNow = () => statusReads()();

export type Readiness = 'eligible' | 'unverified' | 'unknown';

// Whether the catalog has a verified configuration of the backend; only eligible ones install.
export function readiness(sizes: Record<string, KernelSizeEntry>, backend: string): Readiness {
  const count = sizes[backend]?.catalogActivatedPackCount;
  if (count === 0) return 'unverified';
  return typeof count === 'number' && Number.isSafeInteger(count) && count > 0 ? 'eligible' : 'unknown';
}

export const downloadSize = (entry: KernelSizeEntry | undefined): number | undefined => entry?.requiredDownloadSizeBytes ?? entry?.sizeBytes;

// A rejection that is not a kernel error value reads as a local file error.
export function kernelError(rejection: unknown): KernelError {
  if (typeof rejection === 'object' && rejection !== null && typeof (rejection as KernelError).kind === 'string') {
    const r = rejection as KernelError;
    return { kind: r.kind, message: typeof r.message === 'string' ? r.message : undefined };
  }
  return { kind: 'io', message: String(rejection) };
}

const isStatus = (v: unknown): v is KernelStatus => typeof v === 'object' && v !== null && Array.isArray((v as KernelStatus).backends);

export async function refreshKernelStatus(): Promise<void> {
  const fresh = statusReads();
  try {
    const status = await invoke<unknown>('kernel_status');
    if (isStatus(status) && fresh()) store.set({ status });
  } catch {
    // The last known status stays.
  }
}

function withTimeout<T>(promise: Promise<T>, operation: string, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${operation} timed out after ${ms}ms`)), ms);
    promise.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e: unknown) => (clearTimeout(timer), reject(e as Error)),
    );
  });
}

function loadSizes(): void {
  if (sizesRequested) return;
  sizesRequested = true;
  store.set({ sizesState: 'loading' });
  withTimeout(invoke<Record<string, KernelSizeEntry>>('kernel_manifest_sizes'), 'kernel_manifest_sizes', SIZES_TIMEOUT_MS).then(
    (sizes) => store.set({ sizes: sizes ?? {}, sizesState: 'ready' }),
    () => store.set({ sizesState: 'unavailable' }),
  );
}

const switching = (p: KernelProgress): KernelView => ({
  phase: 'switching',
  backend: p.backend,
  step: p.phase,
  bytesDone: p.bytesDone,
  bytesTotal: p.bytesTotal,
  speedBps: p.speedBps,
});

function listenForProgress(): void {
  if (listening) return;
  listening = true;
  void listen<KernelProgress>('kernel://progress', (e) => store.set({ view: switching(e.payload) })).catch(() => {
    listening = false;
  });
}

const notEligible = (backend: string): KernelView => ({
  phase: 'error',
  backend,
  error: { kind: 'qualification_required', message: 'catalog provider eligibility is unavailable or not activated' },
});

// One kernel command under the switching view; a newer operation makes this one's answer moot.
async function run(backend: string, step: string, cmd: string, args: Record<string, unknown>, quietCancel: boolean): Promise<void> {
  const mine = ++sequence;
  store.set({ view: { phase: 'switching', backend, step } });
  try {
    const status = await invoke<unknown>(cmd, args);
    if (mine !== sequence) return;
    store.set({ view: IDLE, ...(isStatus(status) && answeredNow() ? { status } : {}) });
  } catch (rejection) {
    if (mine !== sequence) return;
    const error = kernelError(rejection);
    store.set({ view: quietCancel && error.kind === 'cancelled' ? IDLE : { phase: 'error', backend, error } });
    await refreshKernelStatus();
  }
}

function eligibleOrRefused(backend: string): boolean {
  const s = store.get();
  if (backend === 'cpu' || backend === s.status?.selected || readiness(s.sizes, backend) === 'eligible') return true;
  store.set({ view: notEligible(backend) });
  return false;
}

async function recordChoice(backend: string, enabled?: boolean): Promise<void> {
  await invoke('kernel_record_maintenance_choice', { backend, enabled: enabled ?? null });
}

export async function switchKernel(backend: string, enabled?: boolean, restarting = false): Promise<void> {
  if (!eligibleOrRefused(backend)) return;
  if (enabled !== undefined) await recordChoice(backend, enabled).catch(() => undefined);
  await run(backend, restarting ? 'restarting' : 'downloading', 'kernel_switch', { backend }, true);
}

export async function installKernel(backend: string, enabled?: boolean): Promise<void> {
  if (!eligibleOrRefused(backend)) return;
  if (enabled !== undefined) await recordChoice(backend, enabled).catch(() => undefined);
  await run(backend, 'downloading', 'kernel_install', { backend }, true);
}

export async function importKernel(backend: string, path: string, enable: boolean): Promise<void> {
  await run(backend, 'verifying', 'kernel_import', { backend, path, enable }, false);
}

export async function uninstallKernel(backend: string): Promise<void> {
  try {
    const status = await invoke<unknown>('kernel_uninstall', { backend });
    store.set({ view: IDLE, ...(isStatus(status) && answeredNow() ? { status } : {}) });
  } catch (rejection) {
    store.set({ view: { phase: 'error', backend, error: kernelError(rejection) } });
    await refreshKernelStatus();
  }
}

export function requestSwitch(backend: string, options: { ready: boolean; hasSize: boolean; allowWithoutSize: boolean }): void {
  const s = store.get();
  if (!s.status || backend === s.status.selected || s.view.phase === 'switching') return;
  if (!eligibleOrRefused(backend)) return;
  if (options.ready) void switchKernel(backend, undefined, true);
  else if (options.hasSize) store.set({ view: { phase: 'confirming', backend, purpose: 'switch' } });
  else if (options.allowWithoutSize) void switchKernel(backend);
}

export function requestInstall(backend: string): void {
  const s = store.get();
  if (backend === 'cpu' || !s.status || !s.sizes[backend] || s.view.phase === 'switching') return;
  if (!eligibleOrRefused(backend)) return;
  store.set({ view: { phase: 'confirming', backend, purpose: 'install' } });
}

export async function cancelKernelDownload(): Promise<void> {
  await invoke('kernel_cancel_download').catch(() => undefined);
  if (store.get().view.phase === 'switching') store.set({ view: IDLE });
}

export function dismissKernelError(): void {
  store.set({ view: IDLE });
}

export async function postponeMaintenance(backend: string): Promise<void> {
  await recordChoice(backend).catch(() => undefined);
  await refreshKernelStatus();
}

// Counts a mounted detailed view; the returned function uncounts it, once.
export function registerDetailedSurface(): () => void {
  store.set({ detailedSurfaceCount: store.get().detailedSurfaceCount + 1 });
  let registered = true;
  return () => {
    if (!registered) return;
    registered = false;
    store.set({ detailedSurfaceCount: store.get().detailedSurfaceCount - 1 });
  };
}

export function cancelKernelConfirm(): void {
  const view = store.get().view;
  if (view.phase === 'confirming') void recordChoice(view.backend).catch(() => undefined);
  store.set({ view: IDLE });
}

// The store of this window; the first view to mount starts the progress listener and the reads.
export function useKernelStore(): KernelState {
  useEffect(() => {
    listenForProgress();
    void refreshKernelStatus();
    loadSizes();
  }, []);
  return useSyncExternalStore(store.subscribe, store.get);
}
