import { readSetting, writeSetting } from '../localSettings';

// The chosen microphone, kept on this device; empty means the system default.

export const readMicrophoneDeviceId = (): string => readSetting('microphone') ?? '';

export const writeMicrophoneDeviceId = (id: string) => writeSetting('microphone', id || null);
