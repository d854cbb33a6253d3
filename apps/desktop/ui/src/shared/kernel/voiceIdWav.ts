import { DaemonClientError } from './daemonClient';

// An enrollment recording is checked before it is sent: a wrong format or a short take is
// refused here in the user's terms instead of as the kernel's refusal.

export const ENROLLMENT_RATE = 16_000;
export const ENROLLMENT_MIN_DATA_BYTES = 320_000;

const ascii = (bytes: Uint8Array, at: number) => String.fromCharCode(...bytes.subarray(at, at + 4));

export function checkEnrollmentWav(bytes: Uint8Array): void {
  const notWav = (why: string) => new DaemonClientError('Voice ID enrollment audio was not a WAV file.', why);
  if (bytes.length < 44) throw notWav(`Expected at least 44 bytes, got ${bytes.length}.`);
  if (ascii(bytes, 0) !== 'RIFF' || ascii(bytes, 8) !== 'WAVE') throw notWav('Expected RIFF/WAVE header.');
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let fmt: { format: number; channels: number; rate: number; bits: number } | null = null;
  let dataBytes = 0;
  let at = 12;
  while (bytes.length - at >= 8) {
    const id = ascii(bytes, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (body + size > bytes.length) throw new DaemonClientError('Voice ID enrollment WAV chunks were invalid.', `Chunk ${id} extends past the end of the file.`);
    if (id === 'fmt ') {
      if (size < 16) throw new DaemonClientError('Voice ID enrollment WAV fmt chunk was invalid.', `Expected fmt chunk >= 16 bytes, got ${size}.`);
      fmt = { format: view.getUint16(body, true), channels: view.getUint16(body + 2, true), rate: view.getUint32(body + 4, true), bits: view.getUint16(body + 14, true) };
    } else if (id === 'data') dataBytes += size;
    at = body + size + (size % 2);
  }
  if (!fmt || dataBytes === 0) throw new DaemonClientError('Voice ID enrollment WAV was missing required chunks.', 'Expected fmt and data chunks.');
  if (fmt.format !== 1 || fmt.channels !== 1 || fmt.rate !== ENROLLMENT_RATE || fmt.bits !== 16) {
    throw new DaemonClientError(
      'Voice ID enrollment audio must be 16 kHz mono PCM16 WAV.',
      `Got format=${fmt.format}, sample_rate=${fmt.rate}, channels=${fmt.channels}, bits=${fmt.bits}.`,
    );
  }
  if (dataBytes < ENROLLMENT_MIN_DATA_BYTES) {
    throw new DaemonClientError('Voice ID enrollment recording is too short.', `Need at least 10s of WAV audio; got ${(dataBytes / 32_000).toFixed(2)}s.`);
  }
}

// Mono 16 kHz PCM16 WAV of sample values on the 16-bit scale, rounded and clamped.
export function encodeEnrollmentWav(samples: ArrayLike<number>): Uint8Array {
  const out = new Uint8Array(44 + samples.length * 2);
  const view = new DataView(out.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
  text(0, 'RIFF');
  view.setUint32(4, 36 + samples.length * 2, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, 1, true);
  view.setUint32(24, ENROLLMENT_RATE, true);
  view.setUint32(28, ENROLLMENT_RATE * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, 'data');
  view.setUint32(40, samples.length * 2, true);
  for (let i = 0; i < samples.length; i++) view.setInt16(44 + i * 2, Math.max(-32768, Math.min(32767, Math.round(samples[i] as number))), true);
  return out;
}
