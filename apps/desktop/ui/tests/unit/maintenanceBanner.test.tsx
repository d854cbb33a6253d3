import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { settle } from './fakeShell';
import { scriptKernelShell, type KernelAnswers } from './kernelShell';

// The main window's maintenance banner against a scripted shell, with a fresh kernel store per test.

type Json = Record<string, unknown>;

const maintenance = { promptRequired: true, consent: 'enabled', degradedReason: null, pendingBackend: null, pendingInstallState: null, retryNotBeforeUnixSeconds: null };
const status = (fields: Json = {}, prompt: Json = {}) => ({
  selected: 'cpu',
  preferred: 'cuda',
  backends: ['cpu', 'vulkan', 'cuda', 'hip'].map((backend) => ({ backend, ready: backend === 'cpu', installedSizeBytes: null })),
  maintenance: { ...maintenance, ...prompt },
  ...fields,
});
const eligible = { sizeBytes: 100_000_000, catalogActivatedPackCount: 1 };

async function mount(answers: KernelAnswers, withDetailedView = false) {
  const calls = scriptKernelShell(answers);
  const { LocaleProvider } = await import('../../src/shared');
  const { MaintenanceBanner } = await import('../../src/app/settings/kernel/MaintenanceBanner');
  const { AcceleratorRows } = await import('../../src/app/settings/kernel/AcceleratorRows');
  const view = render(
    <LocaleProvider>
      <MaintenanceBanner />
      {withDetailedView ? <AcceleratorRows /> : null}
    </LocaleProvider>,
  );
  await act(settle);
  await act(settle);
  return { view, invoked: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

const banner = () => screen.queryByTestId('kernel-maintenance-banner');

describe('maintenance banner', () => {
  beforeAll(async () => {
    await import('../../src/app/settings/kernel/MaintenanceBanner');
  }, 30_000);
  beforeEach(() => localStorage.setItem('vestral-locale', 'en'));

  it('asks to keep the preferred accelerator ready and, declined, records no choice and reads the status again', async () => {
    let prompt = true;
    const { invoked } = await mount({
      kernel_status: () => status({}, { promptRequired: prompt }),
      kernel_manifest_sizes: () => ({ cuda: eligible }),
      kernel_record_maintenance_choice: () => ((prompt = false), null),
    });
    const shown = banner()!;
    expect(shown.getAttribute('role')).toBe('status');
    expect(shown.textContent).toContain('Keep CUDA acceleration ready?');
    expect(shown.textContent).toContain('This update needs about 95.4 MB for CUDA. CPU remains available while Vestral prepares it.');
    const before = invoked('kernel_status').length;
    fireEvent.click(within(shown).getByRole('button', { name: 'Not now' }));
    await act(settle);
    expect(invoked('kernel_record_maintenance_choice')).toEqual([{ backend: 'cuda', enabled: null }]);
    expect(invoked('kernel_status').length).toBe(before + 1);
    expect(banner()).toBeNull();
  });

  it('enables the accelerator with the checkbox as the choice and shows the download in place', async () => {
    let finish: (value: unknown) => void = () => undefined;
    const { invoked } = await mount({
      kernel_status: () => status(),
      kernel_manifest_sizes: () => ({ cuda: eligible }),
      kernel_switch: () => new Promise((resolve) => (finish = resolve)),
    });
    fireEvent.click(within(banner()!).getByRole('checkbox'));
    fireEvent.click(within(banner()!).getByRole('button', { name: 'Download and enable' }));
    await act(settle);
    expect(invoked('kernel_record_maintenance_choice')).toEqual([{ backend: 'cuda', enabled: false }]);
    expect(invoked('kernel_switch')).toEqual([{ backend: 'cuda' }]);
    expect(banner()!.textContent).toContain('Downloading CUDA… (0%)');
    expect(within(banner()!).getByRole('button', { name: 'Cancel download' })).toBeTruthy();
    expect(within(banner()!).queryByRole('button', { name: 'Not now' })).toBeNull();
    await act(async () => {
      finish(status({ selected: 'cuda' }, { promptRequired: false }));
      await settle();
    });
    expect(banner()).toBeNull();
  });

  it('a failed switch is an alert with the message and a close button', async () => {
    await mount({
      kernel_status: () => status(),
      kernel_manifest_sizes: () => ({ cuda: eligible }),
      kernel_switch: () => Promise.reject({ kind: 'download', message: 'connection reset' }),
    });
    fireEvent.click(within(banner()!).getByRole('button', { name: 'Download and enable' }));
    await act(settle);
    const failed = banner()!;
    expect(failed.getAttribute('role')).toBe('alert');
    expect(failed.textContent).toContain('connection reset');
    fireEvent.click(within(failed).getByRole('button', { name: 'Close' }));
    expect(banner()!.getAttribute('role')).toBe('status');
  });

  it.each([
    ['nothing is prompted', status({}, { promptRequired: false }), { cuda: eligible }, null],
    ['the preferred backend is the CPU', status({ preferred: 'cpu' }), {}, null],
    ['no configuration is verified', status(), { cuda: { sizeBytes: 5, catalogActivatedPackCount: 0 } },
     ['No verified configuration is currently available, so it cannot be enabled.', ['Not now']]],
    ['the size is unknown', status(), { cuda: { catalogActivatedPackCount: 1 } }, ['…', ['Not now', 'Download and enable']]],
  ])('when %s', async (_, reply, sizes, expected) => {
    await mount({ kernel_status: () => reply, kernel_manifest_sizes: () => sizes });
    if (expected === null) {
      expect(banner()).toBeNull();
      return;
    }
    const [text, buttons] = expected as [string, string[]];
    expect(banner()!.textContent).toContain(text);
    expect(within(banner()!).getAllByRole('button').map((b) => b.textContent)).toEqual(buttons);
  });

  it('stays out of the way while the settings view shows an operation, and comes back when it closes', async () => {
    const { view } = await mount({ kernel_status: () => status(), kernel_manifest_sizes: () => ({ cuda: eligible }), desktop_gpu_adapters: () => [] }, true);
    expect(banner()).not.toBeNull();
    act(() => window.__vestralEvent!('kernel://progress', JSON.stringify({ backend: 'cuda', phase: 'verifying' })));
    expect(banner()).toBeNull();
    expect(screen.getByText('Verifying CUDA…')).toBeTruthy();
    view.unmount();
    const { MaintenanceBanner } = await import('../../src/app/settings/kernel/MaintenanceBanner');
    const { LocaleProvider } = await import('../../src/shared');
    render(
      <LocaleProvider>
        <MaintenanceBanner />
      </LocaleProvider>,
    );
    await act(settle);
    expect(banner()!.textContent).toContain('Verifying CUDA…');
  });
});
