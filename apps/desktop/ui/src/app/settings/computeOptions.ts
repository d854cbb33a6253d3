import type { Translate } from '../../shared/i18n';
import { describeText, type DescribedText } from '../../shared/kernel/describeError';
import { DEFAULT_DEVICE_INFO, type ComputeDevice, type DeviceInfo } from '../daemon/deviceProfile';

const LABEL_KEYS = { auto: 'settings.device.auto', cpu: 'settings.device.cpu', accelerated: 'settings.device.accelerated' } as const;

export const deviceLabelKey = (d: ComputeDevice) => LABEL_KEYS[d.target];
// A device the kernel names only by its target ("Auto", "CPU") reads in the interface language;
// a real device name ("Radeon") stays as it is.
export const deviceName = (d: ComputeDevice, t: Translate) => (d.name.toLowerCase() === d.target ? t(deviceLabelKey(d)) : d.name);
export const deviceIcon = (d: ComputeDevice) => (d.kind === 'accelerated' ? 'sparkle' : 'cpu');

export const computeDevices = (info: DeviceInfo) => (info.computeDevices.length ? info.computeDevices : DEFAULT_DEVICE_INFO.computeDevices);

// The option the stored execution target names, else the first.
export const selectedDevice = (devices: readonly ComputeDevice[], target: string) => devices.find((d) => d.target === target) ?? devices[0]!;

// A stored target the kernel's devices do not offer goes back to auto.
export const reconciledTarget = (devices: readonly ComputeDevice[], target: string) => (devices.some((d) => d.target === target) ? null : 'auto');

export const THREAD_OPTIONS = [2, 4, 8, 16] as const;

// The kernel's reasons for not applying a thread count, in the interface language.
const THREAD_REASONS = [
  [/kernel's own thread count/i, 'settings.threadsReason.kernelThreads'],
  [/no recognition runtime is loaded/i, 'settings.threadsReason.noRuntime'],
] as const;

// The thread row's description, its reason (the kernel's own text under Details when no key
// knows it), and whether its control is usable.
export function threadsRow(behavior: string, reason: string | null, t: Translate): { desc: string; reason: DescribedText | null; disabled: boolean } {
  if (behavior !== 'metadata_only') return { desc: t('settings.threadsDesc'), reason: null, disabled: false };
  const why = reason === null ? { message: t('settings.threadsReason.notApplied'), details: null } : describeText(reason, THREAD_REASONS, 'settings.threadsReason.notApplied', t);
  return { desc: t('settings.threadsMetadataOnly', { reason: why.message }), reason: why, disabled: true };
}
