import { act, fireEvent, render, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DaemonPill } from '../../src/app/daemon/DaemonPill';
import type { DaemonState } from '../../src/app/daemon/connection';
import { LocaleProvider } from '../../src/shared';
import { installFakeShell, settle } from './fakeShell';

// The title-bar pill's start-failure panel, driven by the kernel state its parent passes in.

const TITLE = 'Speech engine failed to start';
const WARNING = 'Could not open the log folder.';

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
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    installFakeShell((cmd) => {
      if (cmd === 'open_log_directory') throw 'no file manager';
      return null;
    });
  });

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

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['a click on the pill', openPanel],
    ['a press outside', () => fireEvent.mouseDown(document.body)],
  ])('the log-folder warning goes with the panel closed by %s', async (_, close) => {
    mount();
    openPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Open daemon.log' }));
    await act(settle);
    expect(screen.queryByText(WARNING)).not.toBeNull();
    close();
    expect(panel()).toBeNull();
    openPanel();
    expect(panel()).not.toBeNull();
    expect(screen.queryByText(WARNING)).toBeNull();
  });

  it('a late failure to open the log does not reach a later opening of the panel', async () => {
    let fail = (_: unknown) => undefined as void;
    installFakeShell(() => new Promise((_, reject) => (fail = reject)));
    mount();
    openPanel();
    fireEvent.click(screen.getByRole('button', { name: 'Open daemon.log' }));
    openPanel();
    openPanel();
    fail('no file manager');
    await act(settle);
    expect(panel()).not.toBeNull();
    expect(screen.queryByText(WARNING)).toBeNull();
  });

  it('a press outside closes it; a press inside it or on the pill keeps it', () => {
    mount();
    openPanel();
    fireEvent.mouseDown(screen.getByText(TITLE));
    fireEvent.mouseDown(screen.getByRole('button', { name: 'Stopped' }));
    expect(panel()).not.toBeNull();
    fireEvent.mouseDown(document.body);
    expect(panel()).toBeNull();
  });
});
