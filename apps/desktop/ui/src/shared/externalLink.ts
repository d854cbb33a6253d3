import { opener } from './bridge';
import { errorText } from './errors';
import { logUiError } from './log';

// The IPv4 address an IPv4-mapped IPv6 host carries, dotted; null for any other host.
function mappedIpv4(host: string): string | null {
  if (!host.startsWith('::ffff:')) return null;
  const rest = host.slice('::ffff:'.length);
  if (rest.includes('.')) return rest;
  const groups = rest.split(':');
  if (groups.length !== 2 || !groups.every((g) => /^[0-9a-f]{1,4}$/.test(g))) return null;
  const [high, low] = groups.map((g) => parseInt(g, 16)) as [number, number];
  return [high >> 8, high & 255, low >> 8, low & 255].join('.');
}

const isLoopbackOrUnspecifiedV4 = (host: string) => host === '0.0.0.0' || host.startsWith('127.');

// A name written with its root's trailing full stop ("localhost.") is the same host.
export function isRefusedHost(rawHost: string): boolean {
  const bare = rawHost.toLowerCase().replace(/^\[|\]$/g, '');
  const host = bare.endsWith('.') ? bare.slice(0, -1) : bare;
  if (['localhost', '::1', '0:0:0:0:0:0:0:1'].includes(host) || isLoopbackOrUnspecifiedV4(host)) return true;
  const mapped = mappedIpv4(host);
  return mapped !== null && isLoopbackOrUnspecifiedV4(mapped);
}

// An https address on an outside host: the only kind of link the application opens.
export function isSafeExternalUrl(url: string): boolean {
  try {
    const parsed = new URL(url);
    return parsed.protocol === 'https:' && !isRefusedHost(parsed.hostname);
  } catch {
    return false;
  }
}

// The source labels the log names a failed link with; they look like text keys but are not texts.
export const LINK_SOURCES = {
  openSource: 'settings.about.openSource',
  changelog: 'advanced.update.changelogLink',
  onboardingLicense: 'onboarding.modelLicense',
  modelLicense: 'models.license',
  familyLink: 'modelStore.familyLink',
  historyTranscript: 'history.transcriptLink',
} as const;

// Opens an outside web page (https only, never a loopback or unspecified host) with the
// system's handler; tells whether it did.
export async function openExternalLink(url: string, source: string): Promise<boolean> {
  if (!isSafeExternalUrl(url)) return false;
  try {
    await opener.openUrl(url);
    return true;
  } catch (error) {
    logUiError({ source, message: 'Could not open external link.', diagnostic: `${url}: ${errorText(error)}` });
    return false;
  }
}
