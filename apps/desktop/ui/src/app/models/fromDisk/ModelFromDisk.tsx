import '../models.css';
import { FailureNotice, Icon, useI18n, type TextKey } from '../../../shared';
import { useModels } from '../ModelsProvider';
import type { InstallStep } from '../modelActions';
import type { DiskSource } from './useDiskImport';

// Why the catalogue is missing: this build ships none, or it could not be fetched or read.
export type CatalogGap = 'none' | 'unreachable';

export const catalogGap = (error: string | null): CatalogGap | null =>
  error === null ? null : /No bundled catalog/.test(error) ? 'none' : 'unreachable';

const STEP_KEYS: Record<DiskSource, Record<InstallStep, TextKey>> = {
  folder: { starting: 'models.fromDisk.step.starting', converting: 'models.fromDisk.step.converting', verifying: 'models.fromDisk.step.verifying' },
  file: { starting: 'models.fromDisk.step.starting', converting: 'models.fromDisk.step.checking', verifying: 'models.fromDisk.step.verifying' },
};
const STEPS: readonly InstallStep[] = ['starting', 'converting', 'verifying'];

interface ModelFromDiskProps {
  // Given where the catalogue should have been: says why it is not, with a retry.
  catalog?: { gap: CatalogGap; rawError: string; retrying: boolean; onRetry: () => void };
}

// A model from this computer: a checkpoint folder the kernel converts, or a model file.
export function ModelFromDisk({ catalog }: ModelFromDiskProps) {
  const { t } = useI18n();
  const { fromDisk } = useModels();
  const { state, busy } = fromDisk;
  return (
    <section className="from-disk" aria-label={t('models.fromDisk.title')}>
      {catalog ? (
        <FailureNotice className="from-disk-catalog" role="status" message={t(catalog.gap === 'none' ? 'models.catalog.none' : 'models.catalog.unreachable')} raw={catalog.rawError}>
          <button type="button" className="btn" disabled={catalog.retrying} onClick={catalog.onRetry}>
            {t('models.catalogRetry')}
          </button>
        </FailureNotice>
      ) : null}
      <p className="from-disk-lead">{t(catalog ? 'models.fromDisk.leadNoCatalog' : 'models.fromDisk.lead')}</p>
      <div className="from-disk-actions">
        <button type="button" className="btn primary" disabled={busy} onClick={() => void fromDisk.pick('folder')}>
          <Icon name="upload" size={16} /> {t('models.fromDisk.importFolder')}
        </button>
        <button type="button" className="btn" disabled={busy} onClick={() => void fromDisk.pick('file')}>
          <Icon name="upload" size={16} /> {t('models.fromDisk.installFile')}
        </button>
      </div>
      <p className="from-disk-hint">{t('models.fromDisk.hint')}</p>
      {state.kind === 'running' ? (
        <ol className="from-disk-steps" role="status" aria-label={t('models.fromDisk.progress', { name: state.name })}>
          {STEPS.map((step, i) => {
            const at = STEPS.indexOf(state.step);
            return (
              <li key={step} className={i < at ? 'done' : i === at ? 'current' : ''} aria-current={i === at ? 'step' : undefined}>
                {i < at ? <Icon name="check" size={14} /> : null} {t(STEP_KEYS[state.source][step])}
              </li>
            );
          })}
        </ol>
      ) : null}
      {state.kind === 'done' ? (
        <p className="from-disk-done" role="status">
          <Icon name="check" size={16} /> {t(state.becameDefault ? 'models.fromDisk.doneDefault' : 'models.fromDisk.done', { name: state.name })}
        </p>
      ) : null}
      {state.kind === 'failed' ? <FailureNotice className="models-error" message={state.message} raw={state.details} /> : null}
    </section>
  );
}
