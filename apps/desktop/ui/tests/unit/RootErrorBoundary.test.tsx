import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { RootErrorBoundary } from '../../src/shared/RootErrorBoundary';
import { installFakeShell, settle } from './fakeShell';

function Thrower(): never {
  throw new Error('render broke');
}

describe('RootErrorBoundary', () => {
  it('shows the fatal screen and logs the failure once', async () => {
    const calls = installFakeShell();
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <RootErrorBoundary>
        <p>sibling</p>
        <Thrower />
      </RootErrorBoundary>,
    );
    await settle();
    expect(screen.queryByText('sibling')).toBeNull();
    expect(screen.getByRole('alert').className).toBe('fatal-error-card');
    expect(screen.getByRole('heading').textContent).toBe('Vestral Desktop hit an unexpected error / 界面遇到意外错误');
    expect(screen.getByRole('button', { name: 'Reload / 重新加载' })).toBeTruthy();
    const logged = calls.filter((c) => c.cmd === 'log_ui_error');
    expect(logged).toHaveLength(1);
    expect(logged[0]!.args.source).toBe('RootErrorBoundary');
    expect(logged[0]!.args.message).toBe('Vestral Desktop hit an unexpected error.');
    expect(String(logged[0]!.args.diagnostic)).toMatch(/render broke[\s\S]*\n\nComponent stack:[\s\S]*Thrower/);
    expect(screen.getByText(/Component stack:/).tagName).toBe('PRE');
    expect(consoleError).toHaveBeenCalledWith('RootErrorBoundary caught a fatal render error', expect.any(Error), expect.any(String));
    consoleError.mockRestore();
  });
});
