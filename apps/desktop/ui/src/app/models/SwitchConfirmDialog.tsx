import { ConfirmDialog, useI18n } from '../../shared';

// Switching the default restarts the engine: asked first while work is running.
export function SwitchConfirmDialog({ onConfirm, onCancel }: { onConfirm: () => void; onCancel: () => void }) {
  const { t } = useI18n();
  return <ConfirmDialog title={t('models.switchConfirmTitle')} body={t('models.switchConfirmBody')} confirmLabel={t('models.switchConfirmAction')} danger={false} onCancel={onCancel} onConfirm={onConfirm} />;
}
