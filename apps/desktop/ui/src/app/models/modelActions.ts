import { errorText, logUiError } from '../../shared';
import type { InstalledEntry } from '../../shared/kernel';
import { findVariant, isAsr, preferredInstalledVariant, type ModelListEntry } from './modelList';

// Installing a pack from disk and removing one, with the default kept sensible around both.

export interface ModelActionDeps {
  ensureReady: () => Promise<{ url: string }>;
  models: () => readonly ModelListEntry[];
  defaultCommitted: () => boolean;
  refresh: () => Promise<void>;
  setDefault: (pull: string) => Promise<void>;
  importLocal: (url: string, path: string) => Promise<InstalledEntry>;
  deleteModel: (url: string, pull: string) => Promise<void>;
}

// What an install from disk is doing: waiting for the engine, the kernel reading and converting
// the folder or file, then the list read back and the default settled.
export type InstallStep = 'starting' | 'converting' | 'verifying';

// An imported ASR pack becomes the default only when none is committed yet. The pack is
// installed once the import answers, so a refused default is logged, not reported as a failed
// install.
export async function installLocalModel(deps: ModelActionDeps, path: string, onStep: (step: InstallStep) => void = () => undefined): Promise<InstalledEntry> {
  onStep('starting');
  const { url } = await deps.ensureReady();
  onStep('converting');
  const entry = await deps.importLocal(url, path);
  onStep('verifying');
  await deps.refresh();
  const owner = deps.models().find((m) => isAsr(m) && (m.id === entry.modelId || findVariant(m, entry.pull) !== undefined));
  if (owner && entry.pull && !deps.defaultCommitted()) {
    await deps.setDefault(entry.pull).catch((error: unknown) =>
      logUiError({ source: 'models.localInstall', message: 'Could not make the installed model the default.', diagnostic: errorText(error) }),
    );
  }
  return entry;
}

// Removing the default hands the role to the first ASR model still installed.
export async function removeModel(deps: ModelActionDeps, key: string): Promise<void> {
  const { url } = await deps.ensureReady();
  const entry = deps.models().find((m) => m.id === key || findVariant(m, key) !== undefined);
  const variant = entry ? (findVariant(entry, key) ?? preferredInstalledVariant(entry)) : undefined;
  const wasDefault = entry !== undefined && isAsr(entry) && variant?.isDefault === true;
  const removed = variant?.pull ?? key;
  await deps.deleteModel(url, removed);
  await deps.refresh();
  if (!wasDefault) return;
  // A refresh that failed keeps the old list, which still shows the removed pack as installed.
  const remaining = deps.models().flatMap((m) => {
    const variants = m.variants.filter((v) => v.pull !== removed);
    return isAsr(m) && variants.some((v) => v.installed) ? [{ ...m, variants }] : [];
  });
  const pull = remaining.length ? preferredInstalledVariant(remaining[0]!)?.pull : undefined;
  if (pull) await deps.setDefault(pull).catch((error: unknown) => console.warn('Failed to fall back to another installed model after uninstall', error));
}

// Only pack files install from disk; the extension is what the user sees.
export const isPackFile = (path: string) => {
  const name = path.split(/[\\/]/).pop() ?? '';
  const dot = name.lastIndexOf('.');
  return dot >= 0 && name.slice(dot + 1).toLowerCase() === 'vstr';
};

export const fileName = (path: string) => path.split(/[\\/]/).pop() ?? path;
