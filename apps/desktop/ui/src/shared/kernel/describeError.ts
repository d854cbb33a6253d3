import { isTextKey, type TextKey, type Translate } from '../i18n';
import { errorText } from '../errors';
import { logUiError } from '../log';
import { DaemonClientError } from './daemonClient';


const SEP = '[ _-]?';

interface Rule {
  test: (text: string) => boolean;
  // The headline and its detail; a headline that says it all has none.
  texts: (message: string, diagnostic: string) => [TextKey, TextKey?];
}

const matches = (patterns: RegExp[]) => (text: string) => patterns.some((p) => p.test(text));

const memory = matches([
  /backend buffer allocation failed/i,
  new RegExp(`out${SEP}of${SEP}memory`, 'i'),
  /\bbad_alloc\b/i,
  /cannot allocate memory/i,
  /failed to allocate/i,
  /\bENOMEM\b/,
]);
const concurrency = matches([/concurrent native session limit/i, /max-native-sessions-per-model/i]);
const busy = matches([
  /server is busy/i,
  /processing other ?(task|request|job)/i,
  /another (task|session|client|device) is (running|in progress|busy)/i,
  /native_rebind_blocked/i,
  /idle[ -]switch pending/i,
  /\bHTTP 429\b/,
]);
const RULES: Rule[] = [
  // The kernel's reason for a full disk may name an allocation: the disk is what the user can fix.
  { test: matches([/Insufficient free disk space/i]), texts: () => ['advanced.inferenceKernelError.io'] },
  { test: memory, texts: () => ['daemon.allocFailureTitle', 'daemon.allocFailureDetail'] },
  { test: concurrency, texts: () => ['daemon.concurrencyLimitTitle', 'daemon.concurrencyLimitDetail'] },
  {
    test: busy,
    texts: (message, diagnostic) => [
      /other ?(task|request|job|client|device)/i.test(`${message} ${diagnostic}`) ? 'remote.processingOther' : 'remote.serverBusy',
      'remote.serverBusyDetail',
    ],
  },
  {
    test: matches([/does not match server native local runtime source id/i, /does not match server native/i]),
    texts: () => ['daemon.modelMismatchTitle', 'daemon.modelMismatchDetail'],
  },
  { test: matches([/GGUF preflight/i, /runtime path validation/i]), texts: () => ['daemon.pullPackInvalidTitle', 'daemon.pullPackInvalidDetail'] },
  { test: matches([/sha256 mismatch/i, /size mismatch/i]), texts: () => ['daemon.pullIntegrityTitle', 'daemon.pullIntegrityDetail'] },
];

// The kernel client's own English headline of a refusal or an unreadable answer; the kernel's
// reason stays the diagnostic.
export const isClientHeadline = (message: string) => CLIENT_HEADLINE.test(message);
const CLIENT_HEADLINE = /^(Daemon returned HTTP \d+|[A-Z][a-z]*( [a-z]+)* response was not valid JSON)\.$/;

export interface DescribedText {
  message: string;
  // The raw text, for a details disclosure, when no key knew it.
  details: string | null;
}

// A text the kernel or the shell words in English: a known one as its key's text, any other as
// the fallback line with the raw text kept for a details disclosure.
export function describeText(raw: string, known: readonly (readonly [RegExp, TextKey])[], fallbackKey: TextKey, t: Translate): DescribedText {
  const hit = known.find(([pattern]) => pattern.test(raw));
  return hit ? { message: t(hit[1]), details: null } : { message: t(fallbackKey), details: raw };
}

// A kernel failure as the short texts a page shows; the error's own diagnostic goes to the log.
export function describeDaemonError(error: DaemonClientError, t: Translate, source = 'daemon'): { message: string; diagnostic: string } {
  let message = error.message;
  let diagnostic = error.diagnostic;
  if (error.connectionLayer) {
    message = t('daemon.connectionErrorTitle');
    diagnostic = t('daemon.connectionErrorDetail');
  } else {
    if (isTextKey(message)) message = t(message);
    // The busy rule stands back whenever the concurrency rule matched either text.
    const concurrent = concurrency(error.message) || concurrency(error.diagnostic);
    const rule = RULES.find((r) => (r.test !== busy || !concurrent) && (r.test(error.message) || r.test(error.diagnostic)));
    if (rule) {
      const [m, d] = rule.texts(error.message, error.diagnostic);
      message = t(m);
      diagnostic = d ? t(d) : '';
    } else if (CLIENT_HEADLINE.test(error.message)) message = t('errors.kernel.refused');
  }
  logUiError({ source, message, diagnostic: error.diagnostic });
  return { message, diagnostic };
}

export function daemonErrorMessage(error: unknown, t: Translate, source = 'daemon'): string {
  if (error instanceof DaemonClientError) {
    const { message, diagnostic } = describeDaemonError(error, t, source);
    return diagnostic ? `${message} ${diagnostic}` : message;
  }
  const text = errorText(error);
  logUiError({ source, message: text, diagnostic: text });
  return text;
}
