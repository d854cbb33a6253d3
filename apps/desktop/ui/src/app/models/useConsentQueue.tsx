import { useCallback, useRef, useState } from 'react';
import { useI18n } from '../../shared';
import { InstallConsentDialog } from './InstallConsentDialog';
import { CANCELED, type InstallResult } from './installs';
import type { ModelListEntry, ModelVariant } from './modelList';

interface Request {
  model: ModelListEntry;
  variant: ModelVariant;
  acceptLicense: boolean;
  settle: (result: Promise<InstallResult> | InstallResult) => void;
}

// Installs a feature asks for wait for the user's consent, one dialog at a time in arrival order.
// While the Models page holds the queue (its own consent dialog is open), the head waits too.
export function useConsentQueue(install: (pull: string, options: { acceptLicense: boolean }) => Promise<InstallResult>) {
  const [queue, setQueue] = useState<Request[]>([]);
  const [held, holdQueue] = useState(false);
  const installRef = useRef(install);
  installRef.current = install;

  const requestInstall = useCallback(
    (model: ModelListEntry, variant: ModelVariant, options: { acceptLicense: boolean }) =>
      new Promise<InstallResult>((settle) => setQueue((q) => [...q, { model, variant, acceptLicense: options.acceptLicense, settle }])),
    [],
  );

  const head = held ? undefined : queue[0];
  const answer = (confirmed: boolean) => {
    if (!head) return;
    setQueue((q) => q.slice(1));
    head.settle(confirmed ? installRef.current(head.variant.pull, { acceptLicense: head.acceptLicense }) : { status: 'canceled', message: CANCELED });
  };
  const pending: ConsentRequest | null = head ? { model: head.model, variant: head.variant } : null;
  return { requestInstall, pending, answer, queued: queue.length > 0, holdQueue };
}

export interface ConsentRequest {
  model: ModelListEntry;
  variant: ModelVariant;
}

// The install a feature asked for, waiting for the user's answer.
export function ConsentPrompt({ pending, answer }: { pending: ConsentRequest | null; answer: (confirmed: boolean) => void }) {
  const { t } = useI18n();
  if (!pending) return null;
  return <InstallConsentDialog model={pending.model} variant={pending.variant} description={t('models.installConsentSub')} onConfirm={() => answer(true)} onCancel={() => answer(false)} />;
}
