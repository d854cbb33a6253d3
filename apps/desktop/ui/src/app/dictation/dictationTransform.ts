import type { Translate } from '../../shared/i18n';
import { textProviderFailureText } from '../errors/errorCodes';
import { setWorkflowEnabled, subscribeWorkflow, workflowSelection } from '../textTransform/profiles';
import type { WorkflowResult, WorkflowRun } from '../textTransform/workflowRunner';
import { joinTextLines, MAX_INSERT_BYTES, utf8Length } from './textAssembly';

// Whether dictated text is translated before it is typed, and the runner's answer the controller acts on.
export type TransformRun = WorkflowRun & { workflow: 'dictation'; signal: AbortSignal };

export interface TransformResult {
  status: WorkflowResult['status'];
  text: string;
  track?: { failure?: { code?: string; sourceCode?: string; message?: string } | null } | null;
}

export type TransformRunner = (run: TransformRun) => Promise<TransformResult>;

export const readDictationProfile = () => workflowSelection('dictation');
// On: the current default translation service; off: no transform.
export const setDictationTransform = (on: boolean) => setWorkflowEnabled('dictation', on);
export const subscribeDictationProfile = (listener: () => void) => subscribeWorkflow('dictation', listener);

export interface TransformedText {
  text: string;
  // Why the transform failed, in the interface language, and that the original goes in instead.
  fallback?: { code: string; message: string };
}

// The insert command refuses a text with a NUL or of more than its limit; a transformed text
// it would refuse loses the take, so the original goes in instead. So does one holding other
// control characters: typed as keys, a tab would move the focus, an escape start a key sequence.
// C0 controls, DEL and the C1 controls. A provider's line breaks (its paragraphs, the one a chat
// reply ends in) would press Enter, run a command or send a message: its lines are joined into
// one first, and a reply of nothing but line breaks would type nothing and lose the take.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
function uninsertable(text: string): string | null {
  if (!text || CONTROL.test(text)) return 'invalid_response';
  if (utf8Length(text) > MAX_INSERT_BYTES) return 'output_too_large';
  return null;
}

// The user's dictation transform, one run at a time: a new run or a cancel aborts the last. A
// failed run keeps the original text.
export class DictationTransform {
  private abort: AbortController | null = null;

  constructor(
    private readonly run: TransformRunner | undefined,
    private readonly t: Translate,
  ) {}

  cancel(): void {
    this.abort?.abort();
    this.abort = null;
  }

  async apply(take: number, text: string): Promise<TransformedText> {
    if (!this.run) return { text };
    this.cancel();
    const abort = (this.abort = new AbortController());
    const { t } = this;
    const fallback = (code: string, reason: string) => ({ text, fallback: { code, message: t('textTransform.originalInserted', { reason: textProviderFailureText(reason, t) }) } });
    try {
      const result = await this.run({ workflow: 'dictation', sourceId: `dictation:${take}`, revision: 1, text, signal: abort.signal });
      if (result.status !== 'source_fallback') {
        if (result.status !== 'ready') return { text: result.text };
        const transformed = joinTextLines(result.text);
        const refused = uninsertable(transformed);
        return refused ? fallback(refused, refused) : { text: transformed };
      }
      const error = result.track?.failure;
      return fallback(error?.code || 'unknown', error?.sourceCode || error?.code || 'unknown');
    } catch {
      return fallback('unexpected_error', 'unexpected_error');
    } finally {
      if (this.abort === abort) this.abort = null;
    }
  }
}
