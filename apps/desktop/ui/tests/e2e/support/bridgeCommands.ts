import type { Page } from '@playwright/test';

export interface BridgeCommand {
  cmd: string;
  payload: unknown;
}

// The commands a page invokes on its bridge socket, in order; the socket itself is untouched.
export async function recordCommands(page: Page): Promise<BridgeCommand[]> {
  const commands: BridgeCommand[] = [];
  await page.routeWebSocket(/\/ipc\?token=/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      if (typeof message === 'string') {
        const request = JSON.parse(message) as { cmd?: unknown; payload?: unknown };
        commands.push({ cmd: String(request.cmd), payload: request.payload });
      }
      server.send(message);
    });
  });
  return commands;
}

export const payloadsOf = (commands: BridgeCommand[], cmd: string) => commands.filter((c) => c.cmd === cmd).map((c) => c.payload);
