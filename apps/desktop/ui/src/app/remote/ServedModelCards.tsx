import type { TextKey } from '../../shared/i18n';
import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke } from '../../shared/bridge';
import { Icon, useI18n } from '../../shared';
import { isObject } from '../../shared/isObject';
import { replyOrder } from '../../shared/replyOrder';
import { daemonErrorMessage } from '../../shared/kernel';
import { useNavigation } from '../NavigationProvider';
import { servedChip, servedModelText, SERVED_POLL_MS, type ServedSnapshot } from './servedIdentity';
import { useServedIdentity } from './ServedIdentityProvider';

type Relay = { status: number; body: string };

async function relay(cmd: string, method: string, path: string, body?: unknown): Promise<unknown> {
  const reply = (await invoke<Relay>(cmd, { method, path, ...(body === undefined ? {} : { body: JSON.stringify(body) }) })) ?? { status: 0, body: '' };
  if (reply.status < 200 || reply.status > 299) throw new Error(`HTTP ${reply.status}`);
  return method === 'GET' ? JSON.parse(reply.body) : null;
}
export const clientJson = (method: string, path: string, body?: unknown) => relay('remote_compute_json', method, path, body);
export const operatorJson = (method: string, path: string, body?: unknown) => relay('remote_server_operator_json', method, path, body);

// Whether a capability reply says the server separates speakers: either section saying so, else
// either saying not; null when neither says.
export function diarizationSupport(reply: unknown): boolean | null {
  if (!isObject(reply)) return null;
  const says = [reply.transcription, reply.realtime].map((section) => (isObject(section) && isObject(section.diarization) && typeof section.diarization.supported === 'boolean' ? section.diarization.supported : null));
  return says.includes(true) ? true : says.includes(false) ? false : null;
}

export const diarizationReady = (reply: unknown): boolean => diarizationSupport(reply) === true;

// The title bar's model in the client role: the server's model, or why it cannot be named.
export function ServedModelChip() {
  const { t } = useI18n();
  const { snapshot, last } = useServedIdentity();
  const { navigate } = useNavigation();
  const chip = servedChip(snapshot, last);
  return (
    <button type="button" className="chip model-chip served-model-chip" title={t('models.serverReadOnly')} onClick={() => navigate('models')}>
      {chip.model ?? t(chip.fallback ?? 'models.serverOffline')}
      {chip.badge ? <span className="badge">{t(chip.badge)}</span> : null}
    </button>
  );
}

type RequestState = 'idle' | 'sending' | 'sent' | 'ready' | 'error';
type CapabilityRequest = { state: RequestState; error?: string };

// A client's request that the paired server install the given features: sending, then sent until
// the caller sees it ready.
function useCapabilityRequest(features: string[]) {
  const { t } = useI18n();
  const [request, setRequest] = useState<CapabilityRequest>({ state: 'idle' });
  const ask = () => {
    setRequest({ state: 'sending' });
    clientJson('POST', '/v1/capabilities/requests', { features }).then(
      () => setRequest({ state: 'sent' }),
      (error: unknown) => setRequest({ state: 'error', error: daemonErrorMessage(error, t, 'models') }),
    );
  };
  return { request, setRequest, ask, busy: request.state === 'sending' || request.state === 'sent' };
}

function requestLabel(idle: TextKey, state: RequestState): TextKey {
  const labels: Record<RequestState, TextKey> = { idle, error: idle, sending: 'models.requestCapabilitySending', sent: 'models.requestCapabilitySent', ready: 'models.serverReady' };
  return labels[state];
}

// A paired server that cannot run a page's work: it has no speech model (the client may ask it for
// one) or cannot be reached.
export function ServerBlockBanner({ block, className }: { block: 'empty' | 'unavailable'; className: string }) {
  const { t } = useI18n();
  const { request, ask, busy } = useCapabilityRequest(['asr']);
  return (
    <div className={className} role="status">
      <Icon name="alert" size={16} /> {t(block === 'empty' ? 'models.serverEmpty' : 'models.serverUnreachable')}
      {block === 'empty' ? (
        <button type="button" className="btn" data-testid="request-remote-asr" disabled={busy} onClick={ask}>
          {t(requestLabel('models.requestAsr', request.state))}
        </button>
      ) : null}
      {request.error ? <span role="alert">{request.error}</span> : null}
    </div>
  );
}

// A paired server that cannot separate speakers: the client may ask it to, or go without them.
export function ServerSpeakersBanner({ onWithout }: { onWithout: () => void }) {
  const { t } = useI18n();
  const { request, ask, busy } = useCapabilityRequest(['speakers']);
  return (
    <div className="no-model-banner standalone" role="status">
      <Icon name="alert" size={16} /> {t('live.remoteSpeakersMissing')}
      <button type="button" className="btn" disabled={busy} onClick={ask}>
        {t(requestLabel('models.requestCapability', request.state))}
      </button>
      <button type="button" className="btn" onClick={onWithout}>
        {t('live.continueWithoutSpeakers')}
      </button>
      {request.error ? <span role="alert">{request.error}</span> : null}
    </div>
  );
}

// The client's view of the paired server's model, and its request for speaker separation.
export function ClientServedCard() {
  const { t } = useI18n();
  const { snapshot, last } = useServedIdentity();
  const { request, setRequest, ask, busy } = useCapabilityRequest(['speakers']);
  const chip = servedChip(snapshot, last);
  const value = chip.model ?? t(chip.fallback === 'models.serverNoBound' ? 'models.serverEmpty' : (chip.fallback ?? 'models.serverOffline'));

  const previousKind = useRef(snapshot.kind);
  useEffect(() => {
    if (previousKind.current === 'unbound' && snapshot.kind === 'served') setRequest((r) => (r.state === 'sent' ? { state: 'ready' } : r));
    previousKind.current = snapshot.kind;
  }, [snapshot.kind, setRequest]);
  useEffect(() => {
    if (request.state !== 'sent') return;
    const timer = setInterval(() => {
      clientJson('GET', '/v1/capabilities').then(
        (reply) => diarizationReady(reply) && setRequest({ state: 'ready' }),
        () => undefined,
      );
    }, SERVED_POLL_MS);
    return () => clearInterval(timer);
  }, [request.state, setRequest]);

  const label = requestLabel('models.requestCapability', request.state);
  return (
    <div className="remote-status-card">
      <span className="kicker">{t('models.clientHint')}</span>
      <strong>
        {value}
        {chip.badge ? <span className="badge">{t(chip.badge)}</span> : null}
      </strong>
      <button type="button" className="btn" data-testid="request-remote-speakers" disabled={busy} onClick={ask}>
        {t(label)}
      </button>
      {request.error ? <p role="alert">{request.error}</p> : null}
    </div>
  );
}

// What this machine serves to its paired devices, as the host's Models page states it.
export function HostServedBanner() {
  const { t } = useI18n();
  const { snapshot } = useServedIdentity();
  const keys: Record<Exclude<ServedSnapshot['kind'], 'served'>, TextKey> = { unbound: 'models.hostNoBound', unreachable: 'models.serverUnreachable', disconnected: 'models.serverOffline' };
  return (
    <p className="host-served-banner" role="status">
      {snapshot.kind === 'served' ? `${t('models.serverServing')} · ${servedModelText(snapshot)}` : t(keys[snapshot.kind])}
    </p>
  );
}

interface OperatorView {
  requests: Record<string, unknown>[];
  runs: Record<string, unknown>[];
  idleSwitch: string | null;
}

// The rows of a list reply; a row that is not an object is not drawn.
const dataOf = (reply: unknown) => (isObject(reply) && Array.isArray(reply.data) ? reply.data.filter(isObject) : []);
const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

// The host's card: what clients ask to install, the runs they made and a pending idle switch.
export function OperatorRuntimeCard() {
  const { t } = useI18n();
  const [view, setView] = useState<OperatorView>({ requests: [], runs: [], idleSwitch: null });
  // A poll asked before an action may be answered after the action's own refresh.
  const order = useRef(replyOrder());
  const refresh = useCallback(async () => {
    const fresh = order.current();
    const [requests, runs, idleSwitch] = await Promise.all([
      operatorJson('GET', '/v1/capabilities/requests').then(dataOf, () => []),
      operatorJson('GET', '/v1/runtime/runs').then(dataOf, () => []),
      operatorJson('GET', '/v1/models/default').then(
        (reply) => (isObject(reply) && typeof reply.idle_switch_pending === 'string' ? reply.idle_switch_pending : null),
        () => null,
      ),
    ]);
    if (fresh()) setView({ requests, runs, idleSwitch });
  }, []);
  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), SERVED_POLL_MS);
    return () => clearInterval(timer);
  }, [refresh]);
  const act = (method: string, path: string) => () => void operatorJson(method, path).catch(() => undefined).then(refresh);
  const featureName = (f: unknown) => (f === 'speakers' ? t('models.capabilityFeature.speakers') : String(f));
  return (
    <div className="operator-runtime-card">
      {view.idleSwitch ? (
        <p>
          {t('models.idleSwitchPending', { model: view.idleSwitch })}{' '}
          <button type="button" className="btn" data-testid="cancel-idle-switch" onClick={act('POST', '/v1/models/default/idle-switch/cancel')}>
            {t('models.cancelIdleSwitch')}
          </button>
        </p>
      ) : null}
      <span className="kicker">{t('models.capabilityRequests')}</span>
      {view.requests.length === 0 ? (
        <p>{t('models.noCapabilityRequests')}</p>
      ) : (
        <>
          <ul>
            {view.requests.map((r, i) => (
              <li key={`${textOf(r.device_id)}${i}`}>{(Array.isArray(r.features) ? r.features : []).map(featureName).join(' · ')}</li>
            ))}
          </ul>
          <button type="button" className="btn primary" data-testid="approve-capability-request" onClick={act('POST', '/v1/capabilities/requests/approve')}>
            {t('models.approveCapability')}
          </button>
        </>
      )}
      <span className="kicker">{t('models.runLog')}</span>
      {view.runs.length === 0 ? (
        <p>{t('models.noRunLog')}</p>
      ) : (
        <>
          <ul>
            {view.runs.slice(0, 5).map((r, i) => (
              <li key={i}>{r.success === false ? `${textOf(r.kind)} · ${t('models.runFailed')}` : textOf(r.kind)}</li>
            ))}
          </ul>
          <button type="button" className="btn" data-testid="clear-run-log" onClick={act('DELETE', '/v1/runtime/runs')}>
            {t('models.clearRunLog')}
          </button>
        </>
      )}
    </div>
  );
}
