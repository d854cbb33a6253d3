import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { settle } from './fakeShell';
import { scriptKernelShell } from './kernelShell';

// The kernel store against a scripted shell whose status reads answer when the test says: the
// shell runs each command as its own task, so two reads may answer in either order.

const maintenance = { promptRequired: false, consent: 'enabled', degradedReason: null, pendingBackend: null, pendingInstallState: null, retryNotBeforeUnixSeconds: null };
const status = (selected: string, promptRequired = false) => ({
  selected,
  preferred: selected,
  backends: [{ backend: 'cpu', ready: true, installedSizeBytes: null }],
  maintenance: { ...maintenance, promptRequired },
});

type Store = typeof import('../../src/app/settings/kernel/kernelStore');

describe('kernel status', () => {
  it.each([
    // The banner postponed: the read asked before the choice must not bring the prompt back.
    ['a status read asked after it', (store: Store) => store.postponeMaintenance('cuda'), 2],
    ['the switch it was asked before', (store: Store) => store.switchKernel('cpu'), 1],
    ['the removal it was asked before', (store: Store) => store.uninstallKernel('cuda'), 1],
  ])('a status read answering after %s leaves the newer state shown', async (_, change, readCount) => {
    const newer = status('cpu');
    const reads: Array<(value: unknown) => void> = [];
    scriptKernelShell({
      kernel_status: () => new Promise((resolve) => reads.push(resolve)),
      kernel_switch: () => newer,
      kernel_uninstall: () => newer,
      kernel_manifest_sizes: () => ({}),
    });
    const store = await import('../../src/app/settings/kernel/kernelStore');
    const { result } = renderHook(() => store.useKernelStore());
    await act(settle);
    expect(reads).toHaveLength(1);
    await act(async () => {
      const changed = change(store);
      while (reads.length < readCount) await settle();
      // The read the change asked, when it asks one, answers first.
      reads[1]?.(newer);
      await changed;
      reads[0]!(status('cuda', true));
      await settle();
    });
    expect(result.current.status).toEqual(newer);
  });
});
