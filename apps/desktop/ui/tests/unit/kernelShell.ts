import { vi } from 'vitest';
import { installFakeShell, type Call } from './fakeShell';

export type KernelAnswers = Record<string, (args: Record<string, unknown>) => unknown>;

// A scripted shell answering the commands named (null otherwise), with the modules loaded afresh:
// the kernel store lives once per window, so each test gets its own.
export function scriptKernelShell(answers: KernelAnswers): Call[] {
  const calls = installFakeShell((cmd, args) => {
    if (cmd === 'plugin:event|listen') return 1;
    const answer = answers[cmd];
    return answer ? answer(args) : null;
  });
  vi.resetModules();
  return calls;
}
