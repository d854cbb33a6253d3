import { shellFetch } from '../../shared';
import { getJson, sendJson, type FetchLike } from '../../shared/kernel';
import { readCapabilities, type CapabilityHints } from './capabilities';
import { preferencesWire, readPreferencesReply, type Preferences } from './record';

const HEADLINE = 'Preferences response was not valid JSON.';

export async function getPreferences(base: string, fetch: FetchLike = shellFetch): Promise<Preferences> {
  return readPreferencesReply(await getJson(base, '/v1/config', HEADLINE, fetch));
}

// The whole record, enveloped; the kernel answers with what it stored.
export async function putPreferences(base: string, record: Preferences, fetch: FetchLike = shellFetch): Promise<Preferences> {
  return readPreferencesReply(await sendJson(base, '/v1/config', 'PUT', { preferences: preferencesWire(record) }, HEADLINE, fetch));
}

export async function getCapabilities(base: string, fetch: FetchLike = shellFetch): Promise<CapabilityHints> {
  return readCapabilities(await getJson(base, '/v1/capabilities', 'Capabilities response was not valid JSON.', fetch));
}
