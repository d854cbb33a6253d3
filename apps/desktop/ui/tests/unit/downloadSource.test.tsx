import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useChinaAccel } from '../../src/app/preferences/useDownloadSettings';
import { installFakeShell, settle } from './fakeShell';

describe('the download source at start and on a flip', () => {
  beforeEach(() => localStorage.clear());

  it('a fresh home gets its source written without a second kernel start; a flip restarts once, saying why', async () => {
    let stored = 'auto';
    const calls = installFakeShell((cmd, args) => {
      if (cmd === 'daemon_download_source') return stored;
      if (cmd === 'daemon_set_download_source') stored = String(args.source);
      return null;
    });
    localStorage.setItem('vestral-china-accel', '0');
    const restart = vi.fn(async () => undefined);
    const { result } = renderHook(() => useChinaAccel('0.1.24', restart));
    await act(settle);
    await act(settle);
    expect(stored).toBe('global');
    expect(restart).not.toHaveBeenCalled();
    act(() => result.current.onChinaAccelChange(true));
    await act(settle);
    await act(settle);
    expect(stored).toBe('china');
    expect(restart).toHaveBeenCalledOnce();
    const logged = calls.filter((c) => c.cmd === 'desktop_log').map((c) => c.args.message);
    expect(logged).toEqual(['download source: global, used from the next engine start', 'download source: china; restarting the engine to use it']);
  });
});
