import { useCallback, useEffect, useState } from 'react';
import { drawsOwnFrame, invoke, shellWindow, subscribe } from '../../shared';

export type CloseBehavior = 'minimize' | 'exit';

const warn = (text: string) => (error: unknown) => console.warn(text, error);

// What the close caption does. The shell acts on the stored choice itself and asks the page
// (through the undecided event) only while there is none.
export function useCloseBehavior() {
  const [stored, setStored] = useState<CloseBehavior | null>(null);
  const [promptOpen, setPromptOpen] = useState(false);

  useEffect(() => {
    if (!drawsOwnFrame) return;
    invoke<CloseBehavior | null>('desktop_close_behavior_status').then(
      (value) => setStored(value === 'minimize' || value === 'exit' ? value : null),
      warn('Failed to load close-behavior setting'),
    );
    return subscribe('vestral://close-behavior/undecided', () => setPromptOpen(true));
  }, []);

  const onPromptChoose = useCallback(async (behavior: CloseBehavior) => {
    setPromptOpen(false);
    setStored(behavior);
    await invoke('desktop_set_close_behavior', { behavior }).catch(warn('Failed to persist close-behavior choice'));
    if (behavior === 'minimize') await invoke('desktop_hide_main_window').catch(warn('Failed to hide window'));
    else await shellWindow.close().catch(warn('Failed to close window'));
  }, []);

  const onPromptDismiss = useCallback(() => {
    setPromptOpen(false);
    void invoke('desktop_hide_main_window').catch(warn('Failed to hide window'));
  }, []);

  const onCloseBehaviorChange = useCallback((behavior: CloseBehavior) => {
    setStored(behavior);
    void invoke('desktop_set_close_behavior', { behavior }).catch(warn('Failed to update close-behavior setting'));
  }, []);

  const resetCloseBehavior = useCallback(async () => {
    await invoke('desktop_reset_close_behavior');
    setStored(null);
  }, []);

  return { closeBehavior: stored ?? 'minimize', onCloseBehaviorChange, resetCloseBehavior, promptOpen, onPromptChoose, onPromptDismiss };
}
