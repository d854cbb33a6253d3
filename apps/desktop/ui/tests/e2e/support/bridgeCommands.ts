import type { Page } from '@playwright/test';

export interface BridgeCommand {
  cmd: string;
  payload: unknown;
}

// The commands a page invokes on its bridge socket, in order. The socket is only watched: routed,
// it would carry every microphone frame through this process, which falls behind on busy cores.
export function recordCommands(page: Page): BridgeCommand[] {
  const commands: BridgeCommand[] = [];
  page.on('websocket', (ws) => {
    if (!/\/ipc\?token=/.test(ws.url())) return;
    ws.on('framesent', ({ payload }) => {
      if (typeof payload !== 'string') return;
      const request = JSON.parse(payload) as { cmd?: unknown; payload?: unknown };
      commands.push({ cmd: String(request.cmd), payload: request.payload });
    });
  });
  return commands;
}

export const payloadsOf = (commands: BridgeCommand[], cmd: string) => commands.filter((c) => c.cmd === cmd).map((c) => c.payload);
