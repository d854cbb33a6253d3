import { errorText, invoke, logUiError } from '../../shared';
import { isObject } from '../../shared/isObject';
import { listLocalModels } from '../../shared/kernel';
import { readCatalog, type Catalog } from './catalog';
import { buildModelList, type ModelListEntry } from './modelList';

export interface DefaultModelInfo {
  status: 'installed' | 'not_installed' | 'unset';
  modelId: string | null;
  pull: string | null;
  activation: 'committed' | 'rolled-back' | 'unavailable' | 'fallback';
}

export function readDefaultModelInfo(reply: unknown): DefaultModelInfo {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' && v ? v : null);
  return {
    status: r.status === 'installed' || r.status === 'not_installed' ? r.status : 'unset',
    modelId: text(r.modelId),
    pull: text(r.pull),
    activation: r.activation === 'committed' || r.activation === 'rolled-back' || r.activation === 'fallback' ? r.activation : 'unavailable',
  };
}

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type OperatorReply = { status: number; body: string } | null;

const operatorFailure = (reply: OperatorReply) => `Vestral remote server returned HTTP ${reply?.status ?? 0}.`;

// The kernel's default; when this computer serves remote clients, the served kernel's, read
// through the operator channel.
export async function readDefaultModel(operatorRemote: boolean, call: Invoke = invoke): Promise<DefaultModelInfo> {
  if (!operatorRemote) return readDefaultModelInfo(await call<unknown>('daemon_default_model'));
  const reply = await call<OperatorReply>('remote_server_operator_json', { method: 'GET', path: '/v1/models/default' });
  if (!reply || reply.status < 200 || reply.status > 299) throw new Error(operatorFailure(reply));
  let parsed: unknown;
  try {
    parsed = JSON.parse(reply.body);
  } catch {
    throw new Error('Vestral remote server default-model response was not JSON.');
  }
  const r = isObject(parsed) ? parsed : {};
  return readDefaultModelInfo({ status: r.default_model_status, modelId: r.default_model, pull: r.default_pull, activation: r.activation });
}

// Makes a pull (or a model id) the default, of the served kernel in the host role.
export async function writeDefaultModel(key: string, operatorRemote: boolean, call: Invoke = invoke): Promise<void> {
  if (!operatorRemote) {
    await call('daemon_set_default_model', { model: key });
    return;
  }
  const body = JSON.stringify(key.includes(':') ? { pull: key } : { id: key });
  const reply = await call<OperatorReply>('remote_server_operator_json', { method: 'POST', path: '/v1/models/default', body });
  if (!reply || reply.status < 200 || reply.status > 299) throw new Error(reply?.body ? `${operatorFailure(reply)} ${reply.body}` : operatorFailure(reply));
}

// The pull the list marks as the default: only a committed, installed default counts.
export const committedPull = (info: DefaultModelInfo) => (info.status === 'installed' && info.activation === 'committed' ? (info.pull ?? info.modelId) : null);

export const hasCommittedDefault = (info: DefaultModelInfo | null) => info !== null && committedPull(info) !== null;

let cached: Promise<Catalog> | null = null;
// The failure last logged: every list refresh reads the catalogue again, and the same reason is
// written to the log once.
let loggedFailure: string | null = null;

// The catalogue, read once and shared; a failure is logged (once while it stays the same),
// forgotten and passed on.
export function readActiveCatalog(): Promise<Catalog> {
  cached ??= Promise.all([invoke<string>('active_catalog_json'), invoke<unknown>('native_word_anchor_support').catch(() => null)])
    .then(([text, anchors]) => {
      loggedFailure = null;
      return readCatalog(JSON.parse(text), anchors);
    })
    .catch((error: unknown) => {
      cached = null;
      const diagnostic = String(error);
      if (diagnostic !== loggedFailure) logUiError({ source: 'models.catalog', message: 'Could not read the model catalog.', diagnostic });
      loggedFailure = diagnostic;
      throw error;
    });
  return cached;
}

// Asks the application to fetch the catalogue anew; a changed one replaces the cached read.
// Tells whether it changed (a failed refresh changed nothing).
export async function refreshCatalogFromNetwork(): Promise<boolean> {
  const reply = await invoke<{ changed?: unknown }>('refresh_model_catalog').catch(() => null);
  if (reply?.changed !== true) return false;
  cached = null;
  return true;
}

export interface ModelRefresh {
  models: ModelListEntry[];
  defaultModelInfo: DefaultModelInfo | null;
  languageLabels: Catalog['languageLabels'];
  // Why the catalogue could not be read, for the page to show; null when it was.
  catalogError: string | null;
}

// The list for one kernel: the catalogue (empty when it cannot be read, so installed packs still
// show), the installed packs and the default, read together. Without a kernel, the catalogue's.
export async function refreshModels(url: string | null, fitGB: number, operatorRemote = false): Promise<ModelRefresh> {
  let catalogError: string | null = null;
  // The catalogue's own read logged the failure.
  const catalogRead = readActiveCatalog().catch((error: unknown) => {
    catalogError = errorText(error);
    return { models: [], languageLabels: {} } as Catalog;
  });
  if (url === null) {
    const catalog = await catalogRead;
    return { models: buildModelList(catalog.models, [], null, fitGB), defaultModelInfo: null, languageLabels: catalog.languageLabels, catalogError };
  }
  const [catalog, installed, defaultModelInfo] = await Promise.all([catalogRead, listLocalModels(url), readDefaultModel(operatorRemote)]);
  const models = buildModelList(catalog.models, installed, committedPull(defaultModelInfo), fitGB);
  void invoke('desktop_tray_sync').catch(() => undefined);
  return { models, defaultModelInfo, languageLabels: catalog.languageLabels, catalogError };
}
