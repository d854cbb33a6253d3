import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import { invoke, logFrontendLine, useI18n } from '../../shared';
import { baseCode, reconciledLanguage, type LanguageModel } from '../language/languageModes';
import type { DaemonConnection } from '../daemon/connection';
import type { DaemonEndpoint } from '../daemon/endpoint';
import { getCapabilities, getPreferences, putPreferences } from './client';
import { DEFAULT_PREFERENCES, minimalPatch, type Preferences, type PreferencesPatch } from './record';
import { PreferencesStore } from './store';
import { useFixOnce } from './useFixOnce';

// Both shell switches go together; either failing fails the pair.
const applyShell = (p: Pick<Preferences, 'launchAtLogin' | 'trayIcon'>) =>
  Promise.all([invoke('desktop_set_launch_at_login', { enabled: p.launchAtLogin }), invoke('desktop_set_tray_icon', { enabled: p.trayIcon })]);

// The main window's one preferences store, loaded for each kernel generation, with the shell's
// launch-at-login and tray switches kept in step and the language kept valid for the default model.
export function usePreferences(
  connection: DaemonConnection,
  endpoint: DaemonEndpoint | null,
  resetCloseBehavior: () => Promise<void>,
  defaultModel: (LanguageModel & { id: string }) | null,
) {
  const { locale } = useI18n();
  const [store] = useState(
    () =>
      new PreferencesStore({
        knownEndpoint: connection.currentEndpoint,
        ensureEndpoint: connection.ensureDaemonReady,
        read: (url) => getPreferences(url),
        write: (url, record) => putPreferences(url, record),
        hints: (url) => getCapabilities(url),
        log: logFrontendLine,
      }),
  );
  const state = useSyncExternalStore(store.subscribe, store.snapshot);

  useEffect(() => {
    void store.load();
  }, [store, endpoint]);

  // The hints describe the loaded model: a new default (an install, a switch) reads them again.
  const defaultId = defaultModel?.id ?? null;
  const hintsFor = useRef(defaultId);
  useEffect(() => {
    if (hintsFor.current === defaultId) return;
    hintsFor.current = defaultId;
    void store.load();
  }, [store, defaultId]);

  // After each load, and whenever the two switches change, the shell follows them.
  const { launchAtLogin, trayIcon } = state.preferences;
  const loading = state.status.loading;
  useEffect(() => {
    if (loading || !state.status.loaded) return;
    applyShell({ launchAtLogin, trayIcon }).catch((error: unknown) => console.warn('Failed to sync desktop shell preference', error));
  }, [loading, state.status.loaded, launchAtLogin, trayIcon]);

  const language = state.preferences.language;
  const languageFix = state.status.loaded ? reconciledLanguage(language, defaultModel, baseCode(locale)) : null;
  useFixOnce(language, languageFix, loading, (next) => void store.persistPreferencesPatch({ language: next }));

  const current = useRef(state.preferences);
  current.current = state.preferences;

  const handlePreferencesChange = useCallback(
    async (next: Preferences) => {
      const now = current.current;
      // Before a record has loaded the switches show the defaults: the shell is not set from
      // them, and the store refuses the write.
      const loaded = store.snapshot().status.loaded;
      if (loaded && (next.launchAtLogin !== now.launchAtLogin || next.trayIcon !== now.trayIcon)) {
        try {
          await applyShell(next);
        } catch (error) {
          console.warn('Failed to apply desktop shell preference', error);
          return;
        }
      }
      const patch = minimalPatch(now, next);
      if (Object.keys(patch).length) await store.persistPreferencesPatch(patch);
    },
    [store],
  );

  // True only when the shell and the kernel both took the defaults.
  const handleResetPreferences = useCallback(async (): Promise<boolean> => {
    // Nothing loaded yet: the store refuses, and neither the shell nor the close behaviour is reset.
    if (!store.snapshot().status.loaded) return (await store.persistPreferences(DEFAULT_PREFERENCES)) !== undefined;
    try {
      await applyShell(DEFAULT_PREFERENCES);
    } catch (error) {
      console.warn('Failed to reset desktop shell preference', error);
      return false;
    }
    await resetCloseBehavior().catch(() => undefined);
    return (await store.persistPreferences(DEFAULT_PREFERENCES)) !== undefined;
  }, [store, resetCloseBehavior]);

  return useMemo(
    () => ({
      ...state,
      persistPreferences: store.persistPreferences,
      persistPreferencesPatch: store.persistPreferencesPatch,
      patchPreferences: (patch: PreferencesPatch) => void store.persistPreferencesPatch(patch),
      setAppearance: (appearance: PreferencesPatch['appearance']) => void store.persistPreferencesPatch({ appearance }),
      resetPreferences: () => store.persistPreferences(DEFAULT_PREFERENCES),
      reloadPreferences: store.load,
      handlePreferencesChange,
      handleResetPreferences,
    }),
    [state, store, handlePreferencesChange, handleResetPreferences],
  );
}

export type PreferencesState = ReturnType<typeof usePreferences>;
