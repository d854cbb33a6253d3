import { isObject } from '../isObject';
import { CaptureError } from './errors';
import { readMicrophoneDeviceId } from './devices';
import { CaptureTransport, MIC_CONFIG, shellCaptureRuntime, SYSTEM_CONFIG, type CaptureOptions, type CaptureRuntime } from './transport';

// The microphone and system-audio clients; both may start again after they stopped.

export interface MicrophoneDevice {
  id: string;
  label: string;
  isDefault: boolean;
}

const notRunning = (source: 'mic' | 'system', what: string) =>
  new CaptureError(source, 'stop_failed', `${what} capture is not running.`, 'Cannot hand off the Apple Speech route after capture stopped.');

function readDevices(value: unknown): MicrophoneDevice[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((d: unknown) =>
    isObject(d) && typeof d.id === 'string' && typeof d.label === 'string' ? [{ id: d.id, label: d.label, isDefault: d.isDefault === true }] : [],
  );
}

export class MicrophoneCapture {
  private readonly transport: CaptureTransport;

  constructor(
    private readonly options: CaptureOptions,
    private readonly runtime: CaptureRuntime = shellCaptureRuntime,
  ) {
    this.transport = new CaptureTransport(MIC_CONFIG, options, runtime);
  }

  static queryPermission(runtime: CaptureRuntime = shellCaptureRuntime) {
    return runtime.invoke('microphone_permission_status');
  }

  static requestPermission(runtime: CaptureRuntime = shellCaptureRuntime) {
    return runtime.invoke('microphone_permission_request');
  }

  static async listDevices(runtime: CaptureRuntime = shellCaptureRuntime): Promise<MicrophoneDevice[]> {
    return readDevices(await runtime.invoke('microphone_list_devices'));
  }

  isRunning(): boolean {
    return this.transport.isRunning();
  }

  start(): Promise<void> {
    const { recordLabel, deviceId, appleSpeechRequestId } = this.options;
    return this.transport.start({ label: recordLabel ?? null, deviceId: deviceId || null, appleSpeechRequestId: appleSpeechRequestId ?? null });
  }

  stop(): Promise<void> {
    return this.transport.stop();
  }

  handoffAppleSpeechRequest(previousRequestId: string, nextRequestId: string): Promise<unknown> {
    if (!this.isRunning()) return Promise.reject(notRunning('mic', 'Microphone'));
    return this.runtime.invoke('microphone_audio_handoff_apple_speech_request', { previousRequestId, nextRequestId });
  }

  cancelAppleSpeechHandoff(nextRequestId: string): Promise<unknown> {
    return this.runtime.invoke('microphone_audio_cancel_apple_speech_handoff', { nextRequestId });
  }
}

export class SystemAudioCapture {
  private readonly transport: CaptureTransport;

  constructor(
    private readonly options: Omit<CaptureOptions, 'deviceId'>,
    private readonly runtime: CaptureRuntime = shellCaptureRuntime,
  ) {
    this.transport = new CaptureTransport(SYSTEM_CONFIG, options, runtime);
  }

  static async querySupport(runtime: CaptureRuntime = shellCaptureRuntime): Promise<{ supported: boolean; detail: string }> {
    const status = await runtime.invoke('system_audio_status');
    const o = isObject(status) ? status : {};
    return { supported: o.supported === true, detail: typeof o.detail === 'string' ? o.detail : '' };
  }

  isRunning(): boolean {
    return this.transport.isRunning();
  }

  async start(): Promise<void> {
    if (this.isRunning()) return;
    const support = await SystemAudioCapture.querySupport(this.runtime);
    if (!support.supported) throw new CaptureError('system', 'unsupported', 'System audio capture is not supported.', support.detail);
    const { recordLabel, appleSpeechRequestId } = this.options;
    await this.transport.start({ label: recordLabel ?? null, appleSpeechRequestId: appleSpeechRequestId ?? null });
  }

  stop(): Promise<void> {
    return this.transport.stop();
  }

  handoffAppleSpeechRequest(previousRequestId: string, nextRequestId: string): Promise<unknown> {
    if (!this.isRunning()) return Promise.reject(notRunning('system', 'System-audio'));
    return this.runtime.invoke('system_audio_handoff_apple_speech_request', { previousRequestId, nextRequestId });
  }

  cancelAppleSpeechHandoff(nextRequestId: string): Promise<unknown> {
    return this.runtime.invoke('system_audio_cancel_apple_speech_handoff', { nextRequestId });
  }
}

export type CaptureMode = 'mic' | 'system' | 'meeting';

export const captureSourcesForMode = (mode: CaptureMode): ('mic' | 'system')[] => (mode === 'meeting' ? ['mic', 'system'] : [mode]);

export interface CaptureTrack {
  source: 'mic' | 'system';
  start: () => Promise<void>;
  stop: () => Promise<void>;
  cancel?: () => Promise<void>;
}

// A track of a live audio session over one capture client; the stored device for the microphone.
export function createCaptureTrack(source: 'mic' | 'system', options: CaptureOptions, runtime: CaptureRuntime = shellCaptureRuntime): CaptureTrack {
  const client = source === 'mic' ? new MicrophoneCapture({ ...options, deviceId: options.deviceId ?? readMicrophoneDeviceId() }, runtime) : new SystemAudioCapture(options, runtime);
  return { source, start: () => client.start(), stop: () => client.stop() };
}
