import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { CATALOG_URL, signedCatalog } from './signedCatalog';
import { makeTestCertificates } from './testCa';
import { listenOnLoopback } from './loopback';

// The accelerator host of the kernel-view tests: a signed test catalog whose one backend pack is a
// simulated Vulkan accelerator built for this build's host ABI, activated for the device the module
// reports, and a loopback HTTPS server standing in for the pack's download host.

const PLUGIN = 'libggml-vulkan-sim.so';
const DIGEST = (c: string) => c.repeat(64);

const testKernel = () => join(dirname(process.env.VESTRAL_DESKTOP_TEST_BRIDGE!), 'vestral-test-kernel');

// This build's host ABI, as the kernel's plugin mode states it.
function hostAbi(): unknown {
  const home = mkdtempSync(join(tmpdir(), 'vestral-abi-home-'));
  try {
    const out = execFileSync(testKernel(), ['__vestral-backend-plugin', 'status'], { env: { ...process.env, VESTRAL_HOME: home } });
    return (JSON.parse(out.toString().trim().split('\n').pop()!) as { host_abi: unknown }).host_abi;
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

// `variant` names a module of the build's simulated accelerators: "vulkan-sim", or "vulkan-sim-crash"
// whose computations abort the process.
export async function serveAcceleratorHost(variant: string) {
  const dir = mkdtempSync(join(tmpdir(), 'vestral-accel-host-'));
  const tls = makeTestCertificates(dir, 'DNS:example.org');
  const bytes = readFileSync(join(process.env.VESTRAL_SIMULATED_ACCELERATORS!, `libggml-${variant}.so`));
  const server = createServer({ cert: readFileSync(tls.cert), key: readFileSync(tls.key) }, (request, response) => {
    if (request.url !== `/${PLUGIN}`) return void response.writeHead(404).end();
    response.writeHead(200, { 'content-type': 'application/octet-stream', etag: '"v1"', 'content-length': bytes.length });
    response.end(bytes);
  });
  const port = await listenOnLoopback(server);

  const catalog = `${JSON.stringify({
    schema_version: 1,
    generated_at: '2026-12-01',
    catalog_url: CATALOG_URL,
    models: [
      {
        id: 'moonshine-tiny', kind: 'asr-model', display_name: 'Moonshine Tiny', family: 'moonshine', size: 'tiny', languages: ['en'],
        license: 'MIT', license_url: 'https://example.org/license', license_class: 'permissive', hf_repo: 'Vestral/moonshine-tiny',
        hf_revision: 'a'.repeat(40), public: true, min_cli_version: '0.1.0', recommended_quant: 'q8_0', pull_recommended: 'moonshine-tiny:q8',
        quants: [{ quant: 'q8_0', suffix: 'q8', pull: 'moonshine-tiny:q8', filename: 'moonshine-tiny-q8.vstr',
          url: `https://huggingface.co/Vestral/moonshine-tiny/resolve/${'a'.repeat(40)}/moonshine-tiny-q8.vstr`, sha256: DIGEST('b'), size_bytes: 5 }],
      },
    ],
    backends: [
      {
        id: 'vulkan-sim', vendor: 'vulkan', version: '1.0.0', display_name: 'Simulated Vulkan', targets: [], min_cli_version: '0.1.0',
        activation: {
          state: 'activated', qualification_source_catalog_sha256: DIGEST('1'), hardware_evidence_sha256: DIGEST('2'),
          qualified_device_target: 'vk_caps_0123abcd_89abcdef_0123456789abcdef0123456789abcdef', qualified_driver_version: '1.3.250',
          correctness_matrix_sha256: DIGEST('3'), correctness_receipts_sha256: DIGEST('4'),
        },
        host_abi: hostAbi(),
        files: [{ filename: PLUGIN, url: `https://example.org/${PLUGIN}`, sha256: createHash('sha256').update(bytes).digest('hex'), size_bytes: bytes.length, role: 'plugin' }],
      },
    ],
  })}\n`;
  const signed = signedCatalog(catalog);

  return {
    size: bytes.length,
    publishIn: signed.publishIn,
    env: {
      VESTRAL_DESKTOP_SIDECAR: testKernel(),
      VESTRAL_TEST_CATALOG_PUBLIC_KEY: signed.publicKeyHex,
      VESTRAL_TEST_PULL_CA: tls.ca,
      VESTRAL_TEST_PULL_CONNECT_TO: `example.org:443:127.0.0.1:${port}`,
    },
    close: async () => {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
