import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { makeTestCertificates, runIn as run } from './testCa';
import { listenOnLoopback } from './loopback';

// A release served over loopback HTTPS: a test CA and a server certificate for 127.0.0.1 made
// with openssl, a minisign key that signs the artifact, and the manifest naming both.
export async function serveRelease(release: { version: string; notes: string; artifactBytes: number }) {
  const dir = mkdtempSync(join(tmpdir(), 'vestral-update-'));
  const tls = makeTestCertificates(dir, 'IP:127.0.0.1');
  run(dir, 'minisign', ['-G', '-f', '-W', '-p', 'release.pub', '-s', 'release.key']);
  const artifact = randomBytes(release.artifactBytes);
  writeFileSync(join(dir, 'artifact.bin'), artifact);
  // The trusted comment names the version the signature is for, as a release's does.
  run(dir, 'minisign', ['-S', '-s', 'release.key', '-m', 'artifact.bin', '-x', 'artifact.bin.minisig', '-t', `version:${release.version}`]);
  const publicKey = readFileSync(join(dir, 'release.pub'), 'utf8').split('\n')[1]!;
  const signature = readFileSync(join(dir, 'artifact.bin.minisig')).toString('base64');

  const server = createServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, (request, response) => {
    if (request.url === '/artifact.bin') {
      response.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': artifact.length });
      response.end(artifact);
      return;
    }
    if (request.url !== '/manifest.json') {
      response.writeHead(404).end();
      return;
    }
    const manifest = {
      version: release.version,
      notes: release.notes,
      pub_date: '2026-01-01T00:00:00Z',
      platforms: { 'linux-x86_64': { signature, url: `${origin}/artifact.bin` }, 'linux-aarch64': { signature, url: `${origin}/artifact.bin` } },
    };
    response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(manifest));
  });
  const origin = `https://127.0.0.1:${await listenOnLoopback(server)}`;
  return {
    // What the test build of the application needs to check and fetch this release.
    env: {
      VESTRAL_UPDATE_ENDPOINT: `${origin}/manifest.json`,
      VESTRAL_TEST_UPDATE_CA: tls.ca,
      VESTRAL_TEST_UPDATE_PUBLIC_KEY: publicKey,
    },
    close: async () => {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
