import { invoke } from '../../shared/bridge';
import { errorText } from '../../shared/errors';
import { isObject } from '../../shared/isObject';
import type { ExecutorRequest, ExecutorResult, TransformFailure } from '../textTransform/brokerClient';
import { TransformError } from '../textTransform/brokerClient';

// The macOS system services exist only on macOS: this build never routes work here by default,
// and every request that does reach the application is refused there and passed on normalised.
export const APPLE_SYSTEM_SERVICES_AVAILABLE = false;

export function appleFailure(error: unknown): TransformFailure {
  if (!isObject(error) || typeof error.message !== 'string') return { code: 'unknown', message: errorText(error) };
  const code = typeof error.code === 'string' ? error.code : '';
  if (code === 'cancelled') return { code, message: error.message };
  if (code.includes('unsupported') || code === 'on_device_unavailable') return { code: 'unsupported', message: error.message };
  if (code.includes('invalid')) return { code: 'invalid_request', message: error.message };
  return { code: 'provider_unavailable', message: error.message };
}

const refuse = (failure: TransformFailure): never => {
  throw new TransformError(failure);
};

async function call<T>(cmd: string, request: Record<string, unknown>): Promise<T> {
  try {
    return await invoke<T>(cmd, { request });
  } catch (error) {
    return refuse(appleFailure(error));
  }
}

const active = new Set<string>();

// Translates one text. The language pair is asked about first; the system's answers arrive as
// events only on macOS, so here the application's refusal is the answer, and an accepted request
// still finds no pair this build can use.
async function execute(request: ExecutorRequest): Promise<ExecutorResult> {
  if (request.provider !== 'apple_translation' || request.operation !== 'translate')
    refuse({ code: 'unsupported', message: 'Apple Translation supports translation only.' });
  if (!request.targetLanguage) refuse({ code: 'invalid_request', message: 'A target language is required.' });
  if (active.has(request.requestId)) refuse({ code: 'invalid_request', message: 'That Apple Translation request is already active.' });
  active.add(request.requestId);
  try {
    await call<unknown>('apple_translation_capabilities', {
      requestId: request.requestId,
      sourceLanguage: request.sourceLanguage ?? 'auto',
      targetLanguage: request.targetLanguage,
    });
    return refuse({ code: 'unsupported', message: 'Apple Translation is unavailable for this language pair on this Mac.' });
  } finally {
    active.delete(request.requestId);
  }
}

export const appleBridge = {
  execute,
  cancel: async (requestId: string) => {
    await call<unknown>('apple_translation_cancel', { requestId });
  },
};
