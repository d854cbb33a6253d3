import { readFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { listenOnLoopback } from './loopback';

const TYPES: Record<string, string> = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

// Serves the built pages on a loopback port as the shell's protocol would: unknown paths give
// the main page.
export async function servePages(): Promise<{ origin: string; close: () => Promise<void> }> {
  const root = process.env.VESTRAL_UI_DIST;
  if (!root) throw new Error('VESTRAL_UI_DIST names the built pages');
  const server: Server = createServer((request, response) => {
    const path = normalize(new URL(request.url ?? '/', 'http://x').pathname).replace(/^\/+/, '');
    let file = join(root, path === '' ? 'index.html' : path);
    let body: Buffer;
    try {
      body = readFileSync(file);
    } catch {
      file = join(root, 'index.html');
      body = readFileSync(file);
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    response.end(body);
  });
  const port = await listenOnLoopback(server);
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((resolve) => server.close(() => resolve())) };
}

// Installed before the page's scripts: a scripted web-view message handler that records every
// invoke in order and answers from `answers` (a command missing there answers null; the
// dictation shortcut registers unless a test says otherwise).
export const fakeMessageHandler = (given: Record<string, unknown>) => {
  const answers: Record<string, unknown> = {
    dictation_hotkey_register: { supported: true, registered: true, shortcut: 'LControl+LCommand', eventName: 'vestral://dictation/shortcut', message: 'Dictation hotkey is active.' },
    ...given,
  };
  const calls: { cmd: string; args: unknown }[] = [];
  (window as unknown as { __calls: typeof calls }).__calls = calls;
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      vestral: {
        postMessage: (text: string) => {
          const { cmd, payload } = JSON.parse(text) as { cmd: string; payload: unknown };
          calls.push({ cmd, args: payload });
          const value = Object.hasOwn(answers, cmd) ? answers[cmd] : null;
          return Promise.resolve(JSON.stringify({ ok: true, body: JSON.stringify(value) }));
        },
      },
    },
  };
};
