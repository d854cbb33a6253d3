import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeTestCertificates } from './testCa';
import { listenOnLoopback } from './loopback';

// How the stand-in answers from now on: a translation, HTTP 429 every time, or a body that is not
// the service's shape.
export type StubMode = 'ok' | 'rate_limited' | 'malformed';

export interface StubRequest {
  path: string;
  text: string;
  authorization: string | null;
}

// What the stand-in makes of a source text.
export const stubTranslation = (text: string) => `«${text}»`;

// The text a request asks to translate, in each service's request shape.
function requestText(path: string, body: string): string {
  if (path.startsWith('/translate_a/t')) return new URLSearchParams(body).get('q') ?? '';
  const json = JSON.parse(body) as unknown;
  if (path.startsWith('/translate/translatetext')) return (json as string[])[0] ?? '';
  if (path.endsWith('/chat/completions')) return (json as { messages: { content: string }[] }).messages.at(-1)?.content ?? '';
  return '';
}

function reply(path: string, text: string): unknown {
  const translated = stubTranslation(text);
  if (path.startsWith('/translate_a/t')) return [[translated, text]];
  if (path.startsWith('/translate/translatetext')) return [{ translations: [{ text: translated, to: 'zh-Hans' }] }];
  return { choices: [{ message: { role: 'assistant', content: translated } }] };
}

// A loopback HTTPS stand-in for the free Google and Microsoft translate endpoints and an
// OpenAI-compatible chat-completions server, with a test CA the application's test build trusts.
export class ProviderStub {
  mode: StubMode = 'ok';
  readonly requests: StubRequest[] = [];
  // While held, answers wait for release().
  private held: Promise<void> | null = null;
  private letGo: () => void = () => undefined;

  private constructor(
    private readonly server: Server,
    private readonly dir: string,
    readonly origin: string,
    readonly ca: string,
  ) {}

  static async start(): Promise<ProviderStub> {
    const dir = mkdtempSync(join(tmpdir(), 'vestral-provider-'));
    const tls = makeTestCertificates(dir, 'IP:127.0.0.1');
    let stub: ProviderStub | undefined;
    const server = createServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, (request, response) => {
      const chunks: Buffer[] = [];
      request.on('data', (c: Buffer) => chunks.push(c));
      request.on('end', async () => {
        const path = request.url ?? '';
        const text = requestText(path, Buffer.concat(chunks).toString('utf8'));
        stub!.requests.push({ path, text, authorization: request.headers.authorization ?? null });
        await stub!.held;
        const mode = stub!.mode;
        if (mode === 'rate_limited') return void response.writeHead(429, { 'retry-after': '0' }).end();
        const body = mode === 'malformed' ? '{"unexpected":' : JSON.stringify(reply(path, text));
        response.writeHead(200, { 'content-type': 'application/json' }).end(body);
      });
    });
    const origin = `https://127.0.0.1:${await listenOnLoopback(server)}`;
    stub = new ProviderStub(server, dir, origin, tls.ca);
    return stub;
  }

  hold(): void {
    this.held ??= new Promise<void>((resolve) => (this.letGo = resolve));
  }

  release(): void {
    this.letGo();
    this.held = null;
  }

  // What the test build of the application needs to send every translation here.
  get env(): Record<string, string> {
    return { VESTRAL_TEST_TEXT_PROVIDER_ORIGIN: this.origin, VESTRAL_TEST_TEXT_PROVIDER_CA: this.ca };
  }

  async close(): Promise<void> {
    this.server.closeAllConnections();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
    rmSync(this.dir, { recursive: true, force: true });
  }
}
