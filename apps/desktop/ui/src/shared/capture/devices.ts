import { mirrorLocalSetting } from '../localSettings';

// The chosen microphone, kept on this device; empty means the system default.

export const MICROPHONE_DEVICE_KEY = 'vestral.capture.microphoneDeviceId';

export function readMicrophoneDeviceId(): string {
  try {
    return localStorage.getItem(MICROPHONE_DEVICE_KEY) ?? '';
  } catch {
    return '';
  }
}

export function writeMicrophoneDeviceId(id: string): void {
  try {
    if (id) localStorage.setItem(MICROPHONE_DEVICE_KEY, id);
    else localStorage.removeItem(MICROPHONE_DEVICE_KEY);
  } catch {
    return;
  }
  void mirrorLocalSetting(MICROPHONE_DEVICE_KEY, id || null);
}
