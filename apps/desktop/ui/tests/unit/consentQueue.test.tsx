import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { InstallResult } from '../../src/app/models/installs';
import { buildModelList } from '../../src/app/models/modelList';
import { readCatalog } from '../../src/app/models/catalog';
import { useConsentQueue } from '../../src/app/models/useConsentQueue';
import { LocaleProvider } from '../../src/shared';

const models = buildModelList(
  readCatalog({ models: ['a', 'b'].map((id) => ({ id, display_name: `Pack ${id}`, public: true, kind: 'capability-pack', quants: [{ quant: 'q8_0', pull: `${id}:q8_0` }] })) }, {}).models,
  [],
  null,
  12,
);

describe('install consent queue', () => {
  it('asks one request at a time in arrival order; a cancel installs nothing, a confirm installs', async () => {
    const install = vi.fn(async (): Promise<InstallResult> => ({ status: 'installed', models: [] }));
    let request!: ReturnType<typeof useConsentQueue>['requestInstall'];
    function Host() {
      const queue = useConsentQueue(install);
      request = queue.requestInstall;
      return queue.dialog;
    }
    render(
      <LocaleProvider>
        <Host />
      </LocaleProvider>,
    );
    let first!: Promise<InstallResult>;
    let second!: Promise<InstallResult>;
    act(() => {
      first = request(models[0]!, models[0]!.variants[0]!, { acceptLicense: false });
      second = request(models[1]!, models[1]!.variants[0]!, { acceptLicense: true });
    });
    const dialog = () => screen.getByTestId('install-consent-modal');
    expect(dialog().textContent).toContain('Pack a');
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Cancel' }));
    expect(await first).toEqual({ status: 'canceled', message: 'Model download canceled.' });
    expect(dialog().textContent).toContain('Pack b');
    fireEvent.click(within(dialog()).getByRole('button', { name: 'Install' }));
    expect((await second).status).toBe('installed');
    expect(install.mock.calls).toEqual([['b:q8_0', { acceptLicense: true }]]);
    expect(screen.queryByTestId('install-consent-modal')).toBeNull();
  });
});
