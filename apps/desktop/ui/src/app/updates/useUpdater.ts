import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke, invokeReply, listen, orNull, readChoice, writeSetting } from '../../shared';
import { APP_VERSION, downloadPercent, isMissingPlatform, readUpdateAnswer, stateFromAnswer, type UpdateChannel, type UpdaterState } from './updaterState';

const FIRST_CHECK_MS = 2_500;

const storedChannel = (): UpdateChannel => readChoice('updateChannel', ['stable', 'preview'], 'stable');

// Self-update as the page drives it; one instance, made by the root whatever it shows.
export function useUpdater() {
  const [state, setStateValue] = useState<UpdaterState>({ phase: 'idle' });
  const [channel, setChannelValue] = useState<UpdateChannel>(storedChannel);
  const [open, setOpen] = useState(false);
  const current = useRef(state);
  const channelRef = useRef(channel);
  const setState = useCallback((next: UpdaterState) => {
    current.current = next;
    setStateValue(next);
  }, []);

  // One check at a time, and none while downloading. A channel chosen while a check runs gets no
  // check of its own, so the running one drops the old channel's answer and asks again.
  const check = useCallback(async () => {
    const phase = current.current.phase;
    if (phase === 'checking' || phase === 'downloading') return;
    setState({ phase: 'checking' });
    for (;;) {
      const asked = channelRef.current;
      let next: UpdaterState;
      try {
        const answer = await invokeReply('desktop_check_for_update', { channel: asked }, orNull(readUpdateAnswer));
        next = stateFromAnswer(answer, asked);
      } catch (error) {
        const text = errorText(error);
        next = isMissingPlatform(text) ? { phase: 'up-to-date' } : { phase: 'error', message: text };
      }
      if (channelRef.current === asked) return setState(next);
    }
  }, [setState]);

  const start = useCallback(async () => {
    const offer = current.current;
    if (offer.phase !== 'available') return;
    const version = offer.version;
    setState({ phase: 'downloading', version, pct: 0, downloaded: 0, total: null });
    let running = true;
    const unlisten = await listen<{ downloaded?: unknown; contentLength?: unknown }>('updater://download-progress', ({ payload }) => {
      if (!running) return;
      const downloaded = typeof payload?.downloaded === 'number' ? payload.downloaded : 0;
      const total = typeof payload?.contentLength === 'number' ? payload.contentLength : null;
      setState({ phase: 'downloading', version, pct: downloadPercent(downloaded, total), downloaded, total });
    }).catch(() => null);
    try {
      await invoke('desktop_download_and_install_update', { channel: channelRef.current });
      setState({ phase: 'ready', version });
    } catch (error) {
      setState({ phase: 'error', message: errorText(error) });
    } finally {
      running = false;
      unlisten?.();
    }
  }, [setState]);

  const relaunch = useCallback(async () => {
    try {
      await invoke('desktop_relaunch_for_update');
    } catch (error) {
      setState({ phase: 'error', message: errorText(error) });
    }
  }, [setState]);

  const setChannel = useCallback(
    (next: UpdateChannel) => {
      if (next === channelRef.current) return;
      channelRef.current = next;
      setChannelValue(next);
      writeSetting('updateChannel', next);
      void check();
    },
    [check],
  );

  useEffect(() => {
    const timer = setTimeout(() => void check(), FIRST_CHECK_MS);
    return () => clearTimeout(timer);
  }, [check]);

  return useMemo(
    () => ({ state, channel, currentVersion: APP_VERSION, open, setOpen, check, start, relaunch, setChannel }),
    [state, channel, open, check, start, relaunch, setChannel],
  );
}

export type Updater = ReturnType<typeof useUpdater>;
