import { invoke } from '../../shared/bridge';
import { errorText } from '../../shared/errors';
import { isObject } from '../../shared/isObject';
import { FREE_KINDS, type ProviderKind, type ProviderSettings } from './profiles';
import { ownValue } from '../../shared/ownValue';

// The front end's failure codes for a text transform.
export type TransformFailureCode =
  | 'cancelled'
  | 'rate_limited'
  | 'credential_missing'
  | 'invalid_request'
  | 'network'
  | 'provider_unavailable'
  | 'unsupported'
  | 'unknown';

export interface TransformFailure {
  code: TransformFailureCode;
  // The broker's own code, which says more precisely what went wrong.
  sourceCode?: string;
  message: string;
  retryAfterMs?: number;
}

export interface ExecutorRequest extends ProviderSettings {
  requestId: string;
  text: string;
  translationStrategy?: 'low_latency';
}

export interface ExecutorResult {
  requestId: string;
  provider: ProviderKind;
  text: string;
}

const BROKER_CODES: Record<string, TransformFailureCode> = {
  cancelled: 'cancelled',
  rate_limited: 'rate_limited',
  network_error: 'network',
  timeout: 'network',
  unsupported_operation: 'unsupported',
};
for (const code of ['credential_required', 'credential_unavailable', 'credential_store_error', 'authentication_failed', 'credential_provider_mismatch'])
  BROKER_CODES[code] = 'credential_missing';
for (const code of [
  'empty_input',
  'input_too_large',
  'invalid_credential',
  'invalid_credential_ref',
  'invalid_endpoint',
  'invalid_identifier',
  'invalid_instruction',
  'invalid_language',
  'invalid_profile',
  'endpoint_not_allowed',
  'duplicate_request_id',
])
  BROKER_CODES[code] = 'invalid_request';
for (const code of ['invalid_response', 'response_too_large', 'provider_unavailable', 'upstream_error']) BROKER_CODES[code] = 'provider_unavailable';

export class TransformError extends Error {
  constructor(readonly failure: TransformFailure) {
    super(failure.message);
  }
}

// A broker rejection in the front end's terms; anything but {code, message} is `unknown`.
export function brokerFailure(error: unknown): TransformFailure {
  if (!isObject(error) || typeof error.code !== 'string' || typeof error.message !== 'string')
    return { code: 'unknown', message: errorText(error) };
  const failure: TransformFailure = { code: ownValue(BROKER_CODES, error.code) ?? 'unknown', sourceCode: error.code, message: error.message };
  const retry = error.retryAfterMs;
  if (typeof retry === 'number' && Number.isFinite(retry)) failure.retryAfterMs = retry;
  return failure;
}

export const BROKER_PROVIDER: Record<Exclude<ProviderKind, 'apple_translation'>, string> = {
  google_free: 'google',
  google_cloud: 'google',
  microsoft_free: 'microsoft',
  microsoft_azure: 'microsoft',
  openai_compatible: 'openai_compatible',
};

// The checks made before a request leaves the front end, in order; null when it may go.
export function precheck(request: ExecutorRequest): TransformFailure | null {
  if (request.provider === 'apple_translation')
    return { code: 'unsupported', message: 'Apple Translation is handled by the macOS system provider.' };
  const free = FREE_KINDS.includes(request.provider);
  if (!free && !request.credentialRef)
    return { code: 'credential_missing', message: 'The selected official translation profile has no saved credential.' };
  if (free && request.credentialRef)
    return { code: 'invalid_request', message: 'A free translation profile cannot use an official provider credential.' };
  return null;
}

export function brokerRequest(request: ExecutorRequest): Record<string, unknown> {
  const orNull = (value: string | undefined) => value ?? null;
  return {
    requestId: request.requestId,
    provider: BROKER_PROVIDER[request.provider as keyof typeof BROKER_PROVIDER],
    official: !FREE_KINDS.includes(request.provider),
    text: request.text,
    sourceLanguage: orNull(request.sourceLanguage),
    targetLanguage: orNull(request.targetLanguage),
    credentialRef: orNull(request.credentialRef),
    baseUrl: orNull(request.endpoint),
    model: orNull(request.model),
    region: orNull(request.region),
    customInstruction: orNull(request.instruction),
  };
}

async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (error) {
    throw new TransformError(brokerFailure(error));
  }
}

export interface CredentialRecord {
  provider: string;
  profileId: string;
  secret: string;
  baseUrl?: string | null;
}

// The application's text-provider broker, the executor of every provider but Apple's.
export const brokerClient = {
  capabilities: () => call<unknown>('text_provider_capabilities'),
  profiles: () => call<unknown>('text_provider_list_profiles'),
  // The reference the profile keeps; the secret itself stays in the system keyring.
  async storeCredential(record: CredentialRecord): Promise<string> {
    const reply = await call<unknown>('text_provider_set_credential', { request: { ...record, baseUrl: record.baseUrl ?? null } });
    if (isObject(reply) && typeof reply.credentialRef === 'string') return reply.credentialRef;
    throw new TransformError({ code: 'provider_unavailable', message: 'The application answered text_provider_set_credential with an unexpected reply.' });
  },
  deleteCredential: (credentialRef: string) => call<unknown>('text_provider_delete_credential', { request: { credentialRef } }),
  async execute(request: ExecutorRequest): Promise<ExecutorResult> {
    const refused = precheck(request);
    if (refused) throw new TransformError(refused);
    const cmd = request.operation === 'polish' ? 'text_provider_polish' : 'text_provider_translate';
    const reply = await call<unknown>(cmd, { request: brokerRequest(request) });
    if (!isObject(reply) || typeof reply.text !== 'string')
      throw new TransformError({ code: 'provider_unavailable', message: `The application answered ${cmd} with an unexpected reply.` });
    return { requestId: request.requestId, provider: request.provider, text: reply.text };
  },
  cancel: async (requestId: string) => {
    await call<unknown>('text_provider_cancel', { request: { requestId } });
  },
};
