import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { DaemonPill } from '../../src/app/daemon/DaemonPill';
import type { DaemonState } from '../../src/app/daemon/connection';
import { LocaleProvider } from '../../src/shared';

// The title-bar pill's start-failure panel, driven by the kernel state its parent passes in.

const TITLE = 'Speech engine failed to start';

function mount() {
  const pill = (status: DaemonState) => (
    <LocaleProvider>
      <DaemonPill
        status={status}
        noModel={false}
        runtimeModelUnavailable={false}
        modelResident
        lastError="Vestral sidecar not found."
        onRetry={() => Promise.resolve()}
        onOpenModels={() => undefined}
      />
    </LocaleProvider>
  );
  const view = render(pill('offline'));
  return (status: DaemonState) => view.rerender(pill(status));
}

const panel = () => screen.queryByRole('region', { name: TITLE });
const openPanel = () => fireEvent.click(screen.getByRole('button', { name: 'Stopped' }));

describe('the start-failure panel', () => {
  it.each<[DaemonState[]]>([[['ready']], [['starting']], [['starting', 'ready']]])(
    'left open, it stays closed at the next failure after the kernel went %j',
    (between) => {
      const show = mount();
      openPanel();
      expect(panel()).not.toBeNull();
      for (const status of between) show(status);
      show('offline');
      expect(panel()).toBeNull();
      openPanel();
      expect(panel()).not.toBeNull();
    },
  );
});
