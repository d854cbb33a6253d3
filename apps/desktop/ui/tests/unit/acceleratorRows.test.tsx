import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { settle } from './fakeShell';
import { scriptKernelShell, type KernelAnswers } from './kernelShell';

// The accelerator rows against a scripted shell. The kernel store lives once per window, so each
// test loads the modules afresh.

type Json = Record<string, unknown>;

const maintenance = { promptRequired: false, consent: 'enabled', degradedReason: null, pendingBackend: null, pendingInstallState: null, retryNotBeforeUnixSeconds: null };
const entry = (backend: string, fields: Json = {}) => ({ backend, ready: backend === 'cpu', installedSizeBytes: null, ...fields });
const status = (fields: Json = {}, backends: Json[] = []) => ({
  selected: 'cpu',
  preferred: 'cpu',
  backends: [entry('cpu'), entry('vulkan'), entry('cuda'), entry('hip')].map((b) => backends.find((o) => o.backend === b.backend) ?? b),
  maintenance,
  ...fields,
});
const eligible = { sizeBytes: 100_000_000, catalogActivatedPackCount: 1 };

const deliver = (event: string, payload: unknown) => window.__vestralEvent!(event, JSON.stringify(payload));

async function mount(answers: KernelAnswers, acceleratedDevice?: string) {
  const calls = scriptKernelShell(answers);
  const { LocaleProvider } = await import('../../src/shared');
  const { AcceleratorRows } = await import('../../src/app/settings/kernel/AcceleratorRows');
  const store = await import('../../src/app/settings/kernel/kernelStore');
  render(
    <LocaleProvider>
      <AcceleratorRows acceleratedDevice={acceleratedDevice} />
    </LocaleProvider>,
  );
  await act(settle);
  await act(settle);
  return { calls, store, invoked: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
}

const row = (text: string) => screen.getByText(text).closest('.settings-row') as HTMLElement;

describe('accelerator rows', () => {
  // The first load transforms the modules; the tests' own loads then only evaluate them.
  beforeAll(async () => {
    await import('../../src/app/settings/kernel/AcceleratorRows');
  }, 30_000);
  beforeEach(() => localStorage.setItem('vestral-locale', 'en'));

  it('an NVIDIA GPU without a verified CUDA configuration cannot enable it, and a request is refused without a command', async () => {
    const { store, invoked } = await mount({
      kernel_status: () => status(),
      kernel_manifest_sizes: () => ({ cuda: { sizeBytes: 5, catalogActivatedPackCount: 0 } }),
      desktop_gpu_adapters: () => [{ vendor: 'nvidia' }],
    });
    expect(row('No verified configuration is currently available, so it cannot be enabled.')).toBeTruthy();
    act(() => store.requestSwitch('cuda', { ready: false, hasSize: true, allowWithoutSize: false }));
    const failure = screen.getByRole('alert');
    expect(failure.textContent).toContain("Couldn't switch to CUDA");
    expect(failure.textContent).toContain(
      'This acceleration pack has not completed the qualification required for this device and is unavailable.',
    );
    expect(invoked('kernel_switch')).toHaveLength(0);
  });

  it('enabling an installed pack skips the confirmation and restarts the engine until the status returns', async () => {
    let answer: (value: unknown) => void = () => undefined;
    const { invoked } = await mount({
      kernel_status: () => status({}, [entry('vulkan', { ready: true, libraryState: 'installed', installedSizeBytes: 10 })]),
      kernel_manifest_sizes: () => ({ vulkan: eligible }),
      desktop_gpu_adapters: () => [],
      kernel_switch: () => new Promise((resolve) => (answer = resolve)),
    });
    fireEvent.click(within(row('Vulkan installed')).getByRole('button', { name: 'Enable' }));
    await act(settle);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByRole('status').textContent).toContain('Restarting engine…');
    expect(invoked('kernel_switch').map((c) => c.args)).toEqual([{ backend: 'vulkan' }]);
    await act(async () => {
      answer(status({ selected: 'vulkan', preferred: 'vulkan' }, [entry('vulkan', { ready: true, libraryState: 'in_use' })]));
      await settle();
    });
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByText('Kernel: Vulkan (in use)')).toBeTruthy();
  });

  it('a progress event of 40 of 100 MB shows the downloading text at 40 percent', async () => {
    await mount({ kernel_status: () => status(), kernel_manifest_sizes: () => ({}), desktop_gpu_adapters: () => [] });
    act(() => deliver('kernel://progress', { backend: 'cuda', phase: 'downloading', bytesDone: 40_000_000, bytesTotal: 100_000_000 }));
    const progress = screen.getByRole('status');
    expect(progress.textContent).toContain('Downloading CUDA… (40%)');
    expect(within(progress).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('40');
    expect(within(progress).getByRole('button', { name: 'Cancel download' })).toBeTruthy();
  });

  it('offers no delete for the pack in use and shows the kernel refusing one', async () => {
    const { invoked } = await mount({
      kernel_status: () =>
        status({ selected: 'vulkan', preferred: 'vulkan' }, [
          entry('vulkan', { ready: true, libraryState: 'in_use' }),
          entry('cuda', { ready: true, libraryState: 'installed', installedSizeBytes: 2048 }),
        ]),
      kernel_manifest_sizes: () => ({ vulkan: eligible, cuda: eligible }),
      desktop_gpu_adapters: () => [],
      kernel_uninstall: () => {
        throw { kind: 'pack_in_use', message: 'backend pack cuda is in use' };
      },
    });
    fireEvent.click(screen.getAllByRole('button', { name: 'Manage acceleration packs' }).at(-1)!);
    const inUse = screen.getByTestId('kernel-pack-vulkan').closest('.settings-row') as HTMLElement;
    expect(within(inUse).queryByRole('button', { name: 'Delete' })).toBeNull();
    const cuda = screen.getByTestId('kernel-pack-cuda').closest('.settings-row') as HTMLElement;
    fireEvent.click(within(cuda).getByRole('button', { name: 'Delete' }));
    fireEvent.click(within(screen.getByRole('alertdialog', { name: 'Delete CUDA?' })).getByRole('button', { name: 'Delete' }));
    await act(settle);
    expect(invoked('kernel_uninstall').map((c) => c.args)).toEqual([{ backend: 'cuda' }]);
    expect(screen.getByRole('alert').textContent).toContain('Cannot delete the in-use acceleration pack. Switch away first.');
  });

  it.each([
    ['after a runtime failure', { degradedReason: 'runtime_failure' }, 'The CUDA kernel stopped working; running on CPU for now.', 'Retry now',
     'The CUDA kernel failed while running, so Vestral switched back to CPU.'],
    ['while the update downloads', { pendingBackend: 'cuda', pendingInstallState: 'downloading' }, 'Preparing the CUDA kernel update…', null,
     'Running on CPU while the CUDA kernel updates.'],
    ['with the update installed', { pendingBackend: 'cuda', pendingInstallState: 'installed' },
     'The CUDA kernel update is ready and will apply when the engine is idle.', null, 'Running on CPU while the CUDA kernel updates.'],
    ['otherwise', {}, 'The CUDA kernel needs updating for this version', 'Update and enable (95.4 MB)', 'Running on CPU while the CUDA kernel updates.'],
  ])('the CPU runs while CUDA is preferred %s', async (_, fields, label, action, notice) => {
    await mount({
      kernel_status: () => status({ preferred: 'cuda', maintenance: { ...maintenance, ...fields } }, [entry('cuda', { libraryState: 'needs_update' })]),
      kernel_manifest_sizes: () => ({ cuda: eligible }),
      desktop_gpu_adapters: () => [{ vendor: 'nvidia' }],
    });
    const maintained = row(label);
    expect(within(maintained).getByTestId('kernel-maintenance-notice').textContent).toBe(notice);
    const buttons = within(maintained).queryAllByRole('button');
    expect(buttons.map((b) => b.textContent)).toEqual(action ? [action] : []);
    expect(screen.queryByText('Detected an NVIDIA GPU — the CUDA kernel offers better performance.')).toBeNull();
  });

  it.each([
    ['the adapters name NVIDIA', () => [{ vendor: 'amd' }, { vendor: 'nvidia' }], undefined, 'cuda'],
    ['the adapters name AMD over a GeForce device', () => [{ vendor: 'amd' }], 'NVIDIA GeForce RTX 4090', 'hip'],
    ['no adapter list, a GeForce device', () => Promise.reject(new Error('no adapters')), 'NVIDIA GeForce RTX 4090', 'cuda'],
    ['no adapter list, a Radeon device', () => Promise.reject(new Error('no adapters')), 'Radeon RX 7900', 'hip'],
  ])('the vendor pack is the suggestion when %s', async (_, adapters, device, backend) => {
    await mount(
      { kernel_status: () => status(), kernel_manifest_sizes: () => ({ cuda: eligible, hip: eligible }), desktop_gpu_adapters: adapters },
      device,
    );
    const kernel = backend === 'cuda' ? 'CUDA' : 'HIP (ROCm)';
    const vendor = backend === 'cuda' ? 'NVIDIA' : 'AMD';
    expect(screen.getByText(`Detected an ${vendor} GPU — the ${kernel} kernel offers better performance.`)).toBeTruthy();
  });
});
