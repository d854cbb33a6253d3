import { errorText } from '../../shared';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { UNKNOWN_HINTS, type CapabilityHints } from './capabilities';
import { DEFAULT_PREFERENCES, mergePreferences, type Preferences, type PreferencesPatch } from './record';

export interface PreferencesStatus {
  loading: boolean;
  loaded: boolean;
  saving: boolean;
  error: string | null;
  // The error came from reading the record or the hints, not from a write.
  errorOnLoad: boolean;
}

export interface StoreDeps {
  knownEndpoint: () => DaemonEndpoint | null;
  ensureEndpoint: () => Promise<DaemonEndpoint>;
  read: (url: string) => Promise<Preferences>;
  write: (url: string, record: Preferences) => Promise<Preferences>;
  hints: (url: string) => Promise<CapabilityHints>;
  log: (message: string) => void;
}

export const NOT_LOADED =
  'Desktop preferences have not finished loading from the daemon yet; refusing to write, which would overwrite real settings with defaults. Retry once loading finishes.';

export interface Snapshot {
  preferences: Preferences;
  status: PreferencesStatus;
  capabilities: CapabilityHints;
}

interface Change {
  id: number;
  patch: PreferencesPatch;
}

const shortcutChanged = (a: Preferences, b: Preferences) =>
  a.dictationShortcut.length !== b.dictationShortcut.length || a.dictationShortcut.some((t, i) => t !== b.dictationShortcut[i]);

// The preferences the kernel stores for the front end: a confirmed record, the changes still in
// flight shown over it, writes strictly one after another, and loads that never overwrite a
// newer change.
export class PreferencesStore {
  private confirmed: Preferences = DEFAULT_PREFERENCES;
  private changes: Change[] = [];
  private nextChange = 1;
  private generation = 0;
  private loads = 0;
  private writes: Promise<unknown> = Promise.resolve();
  private state: Snapshot = {
    preferences: DEFAULT_PREFERENCES,
    status: { loading: true, loaded: false, saving: false, error: null, errorOnLoad: false },
    capabilities: UNKNOWN_HINTS,
  };
  private readonly listeners = new Set<() => void>();

  constructor(private readonly deps: StoreDeps) {}

  snapshot = (): Snapshot => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private publish(patch: Partial<Snapshot> = {}, status: Partial<PreferencesStatus> = {}): void {
    const preferences = this.changes.reduce((record, c) => mergePreferences(record, c.patch), this.confirmed);
    this.state = { ...this.state, ...patch, preferences, status: { ...this.state.status, ...status } };
    for (const l of [...this.listeners]) l();
  }

  load = async (): Promise<void> => {
    const endpoint = this.deps.knownEndpoint();
    if (!endpoint) {
      this.publish({ capabilities: UNKNOWN_HINTS }, { loading: !this.state.status.loaded, error: null, errorOnLoad: false });
      return;
    }
    const generation = ++this.generation;
    const load = ++this.loads;
    this.publish({}, { loading: true, error: null, errorOnLoad: false });
    await this.writes;
    const [record, hints] = await Promise.allSettled([this.deps.read(endpoint.url), this.deps.hints(endpoint.url)]);
    if (generation !== this.generation) {
      // Overtaken by a change, not by a newer load: nothing else would end the loading.
      if (load === this.loads) this.publish({}, { loading: false });
      return;
    }
    if (record.status === 'fulfilled') this.confirmed = record.value;
    const error = record.status === 'rejected' ? errorText(record.reason) : hints.status === 'rejected' ? errorText(hints.reason) : null;
    this.publish(hints.status === 'fulfilled' ? { capabilities: hints.value } : {}, {
      loaded: this.state.status.loaded || record.status === 'fulfilled',
      loading: false,
      error,
      errorOnLoad: error !== null,
    });
  };

  persistPreferences = (record: Preferences, options: { throwOnError?: boolean } = {}) =>
    this.save(mergePreferences(DEFAULT_PREFERENCES, record) as PreferencesPatch, options);

  persistPreferencesPatch = (patch: PreferencesPatch, options: { throwOnError?: boolean } = {}) => this.save(patch, options);

  private async save(patch: PreferencesPatch, { throwOnError = false }: { throwOnError?: boolean }): Promise<Preferences | undefined> {
    // Also while the kernel is still starting: the write would wait for it and then go out
    // merged over the defaults.
    if (!this.state.status.loaded) {
      this.publish({}, { saving: false, loaded: false, error: NOT_LOADED, errorOnLoad: false });
      if (throwOnError) throw new Error(NOT_LOADED);
      return undefined;
    }
    const change: Change = { id: this.nextChange++, patch };
    this.changes.push(change);
    this.generation += 1;
    this.publish({}, { saving: true, error: null, errorOnLoad: false });

    let before: Preferences = this.confirmed;
    let after: Preferences = mergePreferences(before, patch);
    const run = this.writes.then(async () => {
      const endpoint = this.deps.knownEndpoint() ?? (await this.deps.ensureEndpoint().catch(() => null));
      if (!endpoint) throw new Error('Vestral daemon endpoint is not available.');
      before = this.confirmed;
      after = mergePreferences(this.confirmed, patch);
      const saved = await this.deps.write(endpoint.url, after);
      this.confirmed = saved;
      return saved;
    });
    this.writes = run.catch(() => undefined);

    let saved: Preferences | undefined;
    let failure: unknown = null;
    try {
      saved = await run;
    } catch (error) {
      failure = error;
    }
    if (shortcutChanged(before, after)) {
      this.deps.log(failure === null ? 'dictation shortcut: preferences saved' : `dictation shortcut: preferences save failed: ${errorText(failure)}`);
    }
    this.changes = this.changes.filter((c) => c !== change);
    this.publish({}, {
      saving: this.changes.length > 0,
      loaded: this.state.status.loaded || saved !== undefined,
      error: failure === null ? null : errorText(failure),
      errorOnLoad: false,
    });
    if (failure !== null && throwOnError) throw failure;
    return saved;
  }
}
