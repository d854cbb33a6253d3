import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { CloseBehaviorPrompt } from '../../src/app/close/CloseBehaviorPrompt';
import { BundledDocViewer } from '../../src/app/docs/BundledDocViewer';
import { installFakeShell, settle } from './fakeShell';
import { ConfirmDialog } from '../../src/shared';

function Opener({ children }: { children: (close: () => void) => React.ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        open
      </button>
      {open ? children(() => setOpen(false)) : null}
    </>
  );
}

describe('dialogs', () => {
  it('the confirmation focuses its confirm button, wraps Tab, and gives focus back on Escape', () => {
    // jsdom lays nothing out; every element counts as shown.
    vi.spyOn(HTMLElement.prototype, 'getClientRects').mockReturnValue([{}] as unknown as DOMRectList);
    const onConfirm = vi.fn();
    render(<Opener>{(close) => <ConfirmDialog title="Delete?" body="Gone for good." onConfirm={onConfirm} onCancel={close} />}</Opener>);
    const opener = screen.getByRole('button', { name: 'open' });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole('alertdialog', { name: 'Delete?' });
    const confirm = screen.getByRole('button', { name: 'Delete' });
    expect(document.activeElement).toBe(confirm);
    fireEvent.keyDown(document, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Cancel' }));
    fireEvent.keyDown(document, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(confirm);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(dialog.isConnected).toBe(false);
    expect(document.activeElement).toBe(opener);
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('a press on the backdrop cancels; one inside does not', () => {
    const onCancel = vi.fn();
    render(<ConfirmDialog title="Delete?" onConfirm={() => undefined} onCancel={onCancel} />);
    fireEvent.mouseDown(screen.getByRole('alertdialog'));
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.adv-scrim')!);
    expect(onCancel).toHaveBeenCalledOnce();
  });

  it('the close prompt offers both choices and dismisses on Escape', () => {
    const onChoose = vi.fn();
    const onDismiss = vi.fn();
    render(<CloseBehaviorPrompt onChoose={onChoose} onDismiss={onDismiss} />);
    fireEvent.click(screen.getByRole('button', { name: /Exit/ }));
    expect(onChoose).toHaveBeenCalledWith('exit');
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(onDismiss).toHaveBeenCalledOnce();
  });
});

describe('bundled document viewer', () => {
  it('a reply for a closed viewer is dropped; a failed reveal keeps the text', async () => {
    const replies: Record<string, (text: string) => void> = {};
    installFakeShell((cmd, args) => {
      if (cmd === 'read_bundled_doc') return new Promise((resolve) => (replies[args.name as string] = resolve));
      if (cmd === 'reveal_bundled_doc') throw 'no file manager';
      return null;
    });
    const { rerender } = render(<BundledDocViewer name="THIRD-PARTY-LICENSES.md" title="Licenses" onClose={() => undefined} />);
    expect(screen.getByText('Loading...')).toBeTruthy();
    rerender(<BundledDocViewer name="ACKNOWLEDGMENTS.md" title="Thanks" onClose={() => undefined} />);
    await act(async () => {
      replies['ACKNOWLEDGMENTS.md']!('thanks text');
      replies['THIRD-PARTY-LICENSES.md']!('licence text');
      await settle();
    });
    expect(screen.getByText('thanks text')).toBeTruthy();
    expect(screen.queryByText('licence text')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: /Show in/ }));
    await act(settle);
    expect(document.querySelector('.doc-viewer-error')).not.toBeNull();
    expect(screen.getByText('thanks text')).toBeTruthy();
  });
});
