// The machine's device profile: the shell's hardware profile first, then the kernel's device
// list for each adopted endpoint. Anything malformed leaves the profile as it was.
import { isObject } from '../../shared/isObject';

export type ExecutionTarget = 'cpu' | 'accelerated';
export type DeviceTarget = 'auto' | ExecutionTarget;

export interface ComputeDevice {
  id: string;
  name: string;
  meta: string;
  kind: DeviceTarget;
  target: DeviceTarget;
  effectiveTarget: ExecutionTarget;
  memory: string | null;
}

export interface DeviceInfo {
  name: string;
  memory: string;
  fitGB: number;
  totalMemoryBytes: number | null;
  computeDevices: ComputeDevice[];
  defaultExecutionTarget: ExecutionTarget;
  computeDevicesSource: 'shell' | 'daemon';
}

export const DEFAULT_DEVICE_INFO: DeviceInfo = {
  name: 'Apple Silicon Mac',
  memory: 'Unified memory',
  fitGB: 12,
  totalMemoryBytes: null,
  computeDevices: [
    { id: 'auto', name: 'CPU', meta: 'best available backend', kind: 'auto', target: 'auto', effectiveTarget: 'cpu', memory: null },
    { id: 'cpu', name: 'CPU', meta: 'local CPU backend', kind: 'cpu', target: 'cpu', effectiveTarget: 'cpu', memory: null },
  ],
  defaultExecutionTarget: 'cpu',
  computeDevicesSource: 'shell',
};

const TARGETS: readonly DeviceTarget[] = ['auto', 'cpu', 'accelerated'];
const trimmed = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

// One device entry; `effectiveKey` names the reply's spelling, and `strictEffective` drops an
// entry whose effective target is neither cpu nor accelerated.
function readDevice(entry: unknown, effectiveKey: string, strictEffective: boolean): ComputeDevice | null {
  if (!isObject(entry) || !TARGETS.includes(entry.target as DeviceTarget)) return null;
  const target = entry.target as DeviceTarget;
  const effective = entry[effectiveKey];
  if (strictEffective && effective !== 'accelerated' && effective !== 'cpu') return null;
  return {
    id: trimmed(entry.id) || target,
    name: trimmed(entry.name) || target,
    meta: trimmed(entry.meta),
    kind: TARGETS.includes(entry.kind as DeviceTarget) ? (entry.kind as DeviceTarget) : target,
    target,
    effectiveTarget: effective === 'accelerated' ? 'accelerated' : 'cpu',
    memory: trimmed(entry.memory) || null,
  };
}

// A usable list holds an `auto` and a `cpu` device; otherwise null.
function readDevices(list: unknown, effectiveKey: string, strictEffective: boolean): ComputeDevice[] | null {
  if (!Array.isArray(list)) return null;
  const devices = list.map((e) => readDevice(e, effectiveKey, strictEffective)).filter((d): d is ComputeDevice => d !== null);
  return devices.some((d) => d.target === 'auto') && devices.some((d) => d.target === 'cpu') ? devices : null;
}

// The shell's `desktop_hardware_profile` reply, or null when it cannot be used.
export function profileFromShell(reply: unknown): DeviceInfo | null {
  if (!isObject(reply) || typeof reply.name !== 'string' || typeof reply.memory !== 'string') return null;
  const fit = reply.fitGb;
  if (typeof fit !== 'number' || !Number.isFinite(fit) || fit <= 0) return null;
  const total = reply.totalMemoryBytes;
  return {
    name: reply.name.trim() || DEFAULT_DEVICE_INFO.name,
    memory: reply.memory.trim() || DEFAULT_DEVICE_INFO.memory,
    fitGB: fit,
    totalMemoryBytes: typeof total === 'number' && Number.isFinite(total) && total > 0 ? total : null,
    computeDevices: readDevices(reply.computeDevices, 'effectiveTarget', false) ?? DEFAULT_DEVICE_INFO.computeDevices,
    defaultExecutionTarget: reply.defaultExecutionTarget === 'accelerated' ? 'accelerated' : 'cpu',
    computeDevicesSource: 'shell',
  };
}

// The kernel's GET /v1/devices reply merged into a profile, or null when it is ignored.
export function profileWithKernelDevices(profile: DeviceInfo, reply: unknown): DeviceInfo | null {
  if (!isObject(reply)) return null;
  const devices = readDevices(reply.devices, 'effective_target', true);
  if (!devices) return null;
  const stated = reply.default_execution_target;
  const fallback = devices.find((d) => d.target === 'auto')?.effectiveTarget ?? 'cpu';
  return {
    ...profile,
    computeDevices: devices,
    defaultExecutionTarget: stated === 'accelerated' || stated === 'cpu' ? stated : fallback,
    computeDevicesSource: 'daemon',
  };
}
