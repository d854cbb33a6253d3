import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { importTinyWhisper } from './kernel';
import { CATALOG_URL, signedCatalog } from './signedCatalog';
import { makeTestCertificates } from './testCa';
import { listenOnLoopback } from './loopback';

// The model host of the pull tests: a signed test catalog naming one pack of the tiny Whisper
// checkpoint, and a loopback HTTPS server standing in for huggingface.co that serves it.

const REVISION = 'a'.repeat(40);

// The tiny checkpoint packed by the kernel's own importer in a home of its own; the pack's bytes
// and the model id it carries.
export async function tinyWhisperPack(): Promise<{ modelId: string; bytes: Buffer }> {
  const kernel = join(dirname(process.env.VESTRAL_DESKTOP_TEST_BRIDGE!), 'vestral');
  const home = mkdtempSync(join(tmpdir(), 'vestral-pack-home-'));
  const child = spawn(kernel, ['serve', '--addr', '127.0.0.1:0', '--backend', 'native', '--no-model'], { env: { ...process.env, VESTRAL_HOME: home }, stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const port = await new Promise<string>((resolve, reject) => {
      createInterface({ input: child.stdout! }).on('line', (line) => {
        const m = /serving http:\/\/127\.0\.0\.1:(\d+) /.exec(line);
        if (m) resolve(m[1]!);
      });
      child.once('exit', (code) => reject(new Error(`the kernel ended with ${code} before it served`)));
    });
    const installed = await importTinyWhisper(`http://127.0.0.1:${port}`);
    return { modelId: installed.model_id, bytes: readFileSync(installed.path) };
  } finally {
    const ended = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await ended;
    rmSync(home, { recursive: true, force: true });
  }
}

// How the pack is answered: `hold` sends half and then nothing until another mode is set;
// `drop` sends half and closes the connection, and closes every later request at once;
// `serve` answers whole or from a Range.
export type HostMode = 'hold' | 'drop' | 'serve';

export async function serveModelHost(pack: { modelId: string; bytes: Buffer }) {
  const dir = mkdtempSync(join(tmpdir(), 'vestral-model-host-'));
  const tls = makeTestCertificates(dir, 'DNS:huggingface.co');
  const id = pack.modelId;
  const pull = `${id}:q8`;
  const path = `/Vestral/${id}/resolve/${REVISION}/${id}-q8.vstr`;
  const bytes = pack.bytes;
  const half = Math.floor(bytes.length / 2);
  let mode: HostMode = 'serve';
  const held: (() => void)[] = [];
  const ranges: (string | null)[] = [];

  const server = createServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, (request, response) => {
    if (request.url !== path) return void response.writeHead(404).end();
    const range = request.headers.range ?? null;
    ranges.push(range);
    const from = range ? Number(/^bytes=(\d+)-$/.exec(range)?.[1] ?? 0) : 0;
    const headers = { 'content-type': 'application/octet-stream', etag: '"v1"', 'content-length': bytes.length - from };
    if (from > 0) response.writeHead(206, { ...headers, 'content-range': `bytes ${from}-${bytes.length - 1}/${bytes.length}` });
    else response.writeHead(200, headers);
    if (mode === 'serve') return void response.end(bytes.subarray(from));
    if (from > 0) return void response.socket?.destroy();
    response.write(bytes.subarray(0, half), () => {
      if (mode === 'drop') response.socket?.destroy();
      else held.push(() => response.socket?.destroy());
    });
  });
  const port = await listenOnLoopback(server);

  // The catalog, signed as the build's catalog service would.
  const catalog = `${JSON.stringify({
    schema_version: 1,
    generated_at: '2026-12-01',
    catalog_url: CATALOG_URL,
    models: [
      {
        id, public: true, display_name: 'Tiny Whisper', family: 'whisper', size: 'tiny', languages: ['en'],
        license: 'MIT', license_url: 'https://example.org/license', license_class: 'permissive',
        hf_repo: `Vestral/${id}`, hf_revision: REVISION, min_cli_version: '0.1.0', recommended_quant: 'q8_0', pull_recommended: pull,
        quants: [{ quant: 'q8_0', suffix: 'q8', pull, filename: `${id}-q8.vstr`, url: `https://huggingface.co${path}`,
          sha256: createHash('sha256').update(bytes).digest('hex'), size_bytes: bytes.length }],
      },
    ],
  })}\n`;
  const signed = signedCatalog(catalog);

  return {
    pull,
    half,
    size: bytes.length,
    // The Range header of every request for the pack, in order (null: the whole file).
    ranges,
    setMode(next: HostMode) {
      mode = next;
      if (next !== 'hold') for (const end of held.splice(0)) end();
    },
    publishIn: signed.publishIn,
    // What the test build of the application and its kernel need to trust this host.
    env: {
      VESTRAL_DESKTOP_SIDECAR: join(dirname(process.env.VESTRAL_DESKTOP_TEST_BRIDGE!), 'vestral-test-kernel'),
      VESTRAL_TEST_CATALOG_PUBLIC_KEY: signed.publicKeyHex,
      VESTRAL_TEST_PULL_CA: tls.ca,
      VESTRAL_TEST_PULL_CONNECT_TO: `huggingface.co:443:127.0.0.1:${port}`,
    },
    close: async () => {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
