import { DEFAULT_DEVICE_INFO, type ComputeDevice, type DeviceInfo } from '../daemon/deviceProfile';

const LABEL_KEYS = { auto: 'settings.device.auto', cpu: 'settings.device.cpu', accelerated: 'settings.device.accelerated' } as const;

export const deviceLabelKey = (d: ComputeDevice) => LABEL_KEYS[d.target];
export const deviceIcon = (d: ComputeDevice) => (d.kind === 'accelerated' ? 'sparkle' : 'cpu');

export const computeDevices = (info: DeviceInfo) => (info.computeDevices.length ? info.computeDevices : DEFAULT_DEVICE_INFO.computeDevices);

// The option the stored execution target names, else the first.
export const selectedDevice = (devices: readonly ComputeDevice[], target: string) => devices.find((d) => d.target === target) ?? devices[0]!;

// A stored target the kernel's devices do not offer goes back to auto.
export const reconciledTarget = (devices: readonly ComputeDevice[], target: string) => (devices.some((d) => d.target === target) ? null : 'auto');

export const THREAD_OPTIONS = [2, 4, 8, 16] as const;

// The thread row's description key and reason, and whether its control is usable.
export function threadsRow(behavior: string, reason: string | null): { key: string; reason?: string; disabled: boolean } {
  if (behavior === 'metadata_only') return { key: 'settings.threadsMetadataOnly', reason: reason ?? 'Current daemon does not apply thread hints yet.', disabled: true };
  return { key: 'settings.threadsDesc', disabled: false };
}
