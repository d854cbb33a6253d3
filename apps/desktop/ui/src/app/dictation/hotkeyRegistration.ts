import { errorText, invoke, listen, type Unlisten } from '../../shared';
import { shortcutToString } from '../preferences/shortcut';

export const SHORTCUT_EVENT = 'vestral://dictation/shortcut';
const ATTEMPTS = 12;
const ATTEMPT_GAP_MS = 2000;

export interface ShortcutEvent {
  shortcut: string;
  state: 'pressed' | 'released';
}

interface RegistrationSinks {
  onEvent: (event: ShortcutEvent) => void;
  // true or false once the desktop side answered; null where it cannot register a shortcut.
  onReady: (ready: boolean | null) => void;
  onDetail: (message: string) => void;
}

interface RegisterReply {
  supported?: unknown;
  registered?: unknown;
}

// Listens first, then registers, retrying while the desktop side refuses; each focus of the main
// window tries once more. Returns the undo: listener removed, shortcut unregistered.
export function registerHotkey(tokens: readonly string[], sinks: RegistrationSinks): () => void {
  const shortcut = shortcutToString(tokens);
  let undone = false;
  let unlisten: Unlisten | null = null;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const attempt = async (): Promise<boolean> => {
    try {
      const reply = await invoke<RegisterReply | null>('dictation_hotkey_register', { shortcut });
      if (undone) return true;
      if (reply?.supported === false) {
        sinks.onReady(null);
        return true;
      }
      sinks.onReady(reply?.registered === true);
      return reply?.registered === true;
    } catch (error) {
      if (!undone) sinks.onDetail(errorText(error));
      return false;
    }
  };

  const retry = async (left: number) => {
    if (undone) return;
    if (await attempt()) return;
    if (left <= 1) {
      console.warn('Dictation hotkey not active: grant Vestral Desktop Accessibility permission, then quit and reopen the app.');
      return;
    }
    timer = setTimeout(() => void retry(left - 1), ATTEMPT_GAP_MS);
  };

  const onFocus = () => void attempt();

  void listen<ShortcutEvent>(SHORTCUT_EVENT, ({ payload }) => {
    if (!undone) sinks.onEvent(payload);
  }).then(
    (u) => {
      if (undone) return u();
      unlisten = u;
      window.addEventListener('focus', onFocus);
      void retry(ATTEMPTS);
    },
    (error: unknown) => {
      if (!undone) sinks.onDetail(errorText(error));
    },
  );

  return () => {
    undone = true;
    clearTimeout(timer);
    window.removeEventListener('focus', onFocus);
    unlisten?.();
    void invoke('dictation_hotkey_unregister').catch(() => undefined);
  };
}
