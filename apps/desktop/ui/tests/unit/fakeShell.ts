// A scripted stand-in for the web view's message handler: records every invoke and answers
// with what the test's handler returns (or rejects with what it throws).
export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

export function installFakeShell(handler: Handler = () => null): Call[] {
  const calls: Call[] = [];
  window.webkit = {
    messageHandlers: {
      vestral: {
        postMessage: async (text: string) => {
          const { cmd, payload } = JSON.parse(text) as { cmd: string; payload: Record<string, unknown> };
          calls.push({ cmd, args: payload });
          try {
            const value = await handler(cmd, payload);
            return JSON.stringify({ ok: true, body: JSON.stringify(value ?? null) });
          } catch (error) {
            return JSON.stringify({ ok: false, body: JSON.stringify(error) });
          }
        },
      },
    },
  };
  return calls;
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
