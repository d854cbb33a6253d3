import { useId, useState, type ReactNode } from 'react';
import { Icon, SettingsRow, useI18n, type TextKey } from '../../shared';
import { textProviderFailureText } from '../errors/errorCodes';
import { languageOptions, providerLanguages } from './languageLists';
import type { TextProfile } from './profiles';
import { DraftError, draftOf, emptyDraft, failureCode, removeService, saveService, type ConfiguredKind, type DraftProblem, type ServiceDraft } from './serviceEditing';

const KINDS: readonly ConfiguredKind[] = ['openai_compatible', 'google_cloud', 'microsoft_azure'];
const KIND_KEYS: Record<ConfiguredKind, TextKey> = {
  openai_compatible: 'textTransform.service.kind.openai',
  google_cloud: 'textTransform.service.kind.google',
  microsoft_azure: 'textTransform.service.kind.azure',
};
const PROBLEM_KEYS: Record<DraftProblem, TextKey> = {
  label: 'textTransform.service.problem.label',
  target: 'textTransform.service.problem.target',
  endpoint: 'textTransform.service.problem.endpoint',
  model: 'textTransform.service.problem.model',
  region: 'textTransform.service.problem.region',
  key: 'textTransform.service.problem.key',
  keyAfterEndpoint: 'textTransform.service.problem.keyAfterEndpoint',
};

function Field({ label, children }: { label: string; children: (id: string) => ReactNode }) {
  const id = useId();
  return (
    <div className="service-field">
      <label htmlFor={id}>{label}</label>
      {children(id)}
    </div>
  );
}

// The form of one service: what its kind needs, and the key, which is never shown again.
function ServiceForm({ draft, saved, onDone }: { draft: ServiceDraft; saved: boolean; onDone: () => void }) {
  const { t, locale } = useI18n();
  const [form, setForm] = useState(draft);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const set = (patch: Partial<ServiceDraft>) => setForm((f) => ({ ...f, ...patch }));
  const openai = form.provider === 'openai_compatible';
  const translates = !openai || form.operation === 'translate';
  const targets = languageOptions(providerLanguages(form.provider), locale);

  const save = async () => {
    setBusy(true);
    setError(null);
    try {
      await saveService(form);
      onDone();
    } catch (e) {
      setError(e instanceof DraftError ? t(PROBLEM_KEYS[e.problem]) : textProviderFailureText(failureCode(e), t));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      className="service-form"
      aria-label={t(form.id ? 'textTransform.service.editTitle' : 'textTransform.service.addTitle')}
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      {form.id ? null : (
        <Field label={t('textTransform.service.kind')}>
          {(id) => (
            <select id={id} value={form.provider} onChange={(e) => set({ provider: e.target.value as ConfiguredKind })}>
              {KINDS.map((k) => (
                <option key={k} value={k}>
                  {t(KIND_KEYS[k])}
                </option>
              ))}
            </select>
          )}
        </Field>
      )}
      <Field label={t('textTransform.service.name')}>{(id) => <input id={id} value={form.label} maxLength={120} onChange={(e) => set({ label: e.target.value })} />}</Field>
      {openai ? (
        <>
          <Field label={t('textTransform.service.endpoint')}>
            {(id) => <input id={id} type="url" placeholder="https://api.example.com/v1" value={form.endpoint} onChange={(e) => set({ endpoint: e.target.value })} />}
          </Field>
          <Field label={t('textTransform.service.model')}>{(id) => <input id={id} value={form.model} onChange={(e) => set({ model: e.target.value })} />}</Field>
          <Field label={t('textTransform.service.operation')}>
            {(id) => (
              <select id={id} value={form.operation} onChange={(e) => set({ operation: e.target.value as ServiceDraft['operation'] })}>
                <option value="translate">{t('textTransform.service.operation.translate')}</option>
                <option value="polish">{t('textTransform.service.operation.polish')}</option>
              </select>
            )}
          </Field>
          <Field label={t('textTransform.service.instruction')}>
            {(id) => <textarea id={id} rows={2} maxLength={4096} value={form.instruction} onChange={(e) => set({ instruction: e.target.value })} />}
          </Field>
        </>
      ) : null}
      {form.provider === 'microsoft_azure' ? (
        <Field label={t('textTransform.service.region')}>{(id) => <input id={id} placeholder="westeurope" value={form.region} onChange={(e) => set({ region: e.target.value })} />}</Field>
      ) : null}
      {translates ? (
        <Field label={t('textTransform.targetLanguage')}>
          {(id) => (
            <select id={id} value={form.targetLanguage} onChange={(e) => set({ targetLanguage: e.target.value })}>
              {targets.map((o) => (
                <option key={o.code} value={o.code}>
                  {o.label}
                </option>
              ))}
            </select>
          )}
        </Field>
      ) : null}
      <Field label={t('textTransform.service.key')}>
        {(id) => (
          <input
            id={id}
            type="password"
            autoComplete="off"
            placeholder={saved ? t('textTransform.service.keySaved') : ''}
            value={form.key}
            onChange={(e) => set({ key: e.target.value })}
          />
        )}
      </Field>
      <p className="settings-note">{t('textTransform.service.keyNote')}</p>
      {error ? (
        <p className="models-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="service-actions">
        <button type="button" className="btn" onClick={onDone} disabled={busy}>
          {t('common.cancel')}
        </button>
        <button type="submit" className="btn primary" disabled={busy}>
          {busy ? t('common.saving') : t('common.save')}
        </button>
      </div>
    </form>
  );
}

// The user's own services: official ones with their key, and chat services they choose.
export function ServicesEditor({ services }: { services: readonly TextProfile[] }) {
  const { t } = useI18n();
  const [editing, setEditing] = useState<{ draft: ServiceDraft; saved: boolean } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const remove = async (id: string) => {
    setError(null);
    try {
      await removeService(id);
    } catch (e) {
      setError(textProviderFailureText(failureCode(e), t));
    }
  };
  return (
    <SettingsRow label={t('textTransform.service.title')} desc={t('textTransform.service.desc')}>
      <div className="services">
        <ul className="services-list" aria-label={t('textTransform.service.title')}>
          {services.map((s) => (
            <li key={s.id} className="services-item">
              <span className="services-name">{s.label}</span>
              <span className="models-badge">{t(KIND_KEYS[s.provider as ConfiguredKind])}</span>
              {s.credentialRef ? (
                <span className="models-badge">
                  <Icon name="key" size={12} /> {t('textTransform.service.keySaved')}
                </span>
              ) : null}
              <button type="button" className="btn" aria-label={t('textTransform.service.editNamed', { name: s.label })} onClick={() => setEditing({ draft: draftOf(s), saved: s.credentialRef !== undefined })}>
                {t('textTransform.service.edit')}
              </button>
              <button type="button" className="btn danger" aria-label={t('textTransform.service.removeNamed', { name: s.label })} onClick={() => void remove(s.id)}>
                {t('common.remove')}
              </button>
            </li>
          ))}
        </ul>
        {error ? (
          <p className="models-error" role="alert">
            {error}
          </p>
        ) : null}
        {editing ? (
          <ServiceForm key={editing.draft.id ?? 'new'} draft={editing.draft} saved={editing.saved} onDone={() => setEditing(null)} />
        ) : (
          <button type="button" className="btn" onClick={() => setEditing({ draft: emptyDraft('openai_compatible'), saved: false })}>
            <Icon name="plus" size={14} /> {t('textTransform.service.add')}
          </button>
        )}
      </div>
    </SettingsRow>
  );
}
