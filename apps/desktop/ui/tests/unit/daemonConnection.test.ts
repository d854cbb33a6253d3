// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { DaemonConnection, type ConnectionDeps } from '../../src/app/daemon/connection';
import { startErrorSummary } from '../../src/app/daemon/endpoint';
import { pillView } from '../../src/app/daemon/pillView';
import { DEFAULT_DEVICE_INFO } from '../../src/app/daemon/deviceProfile';
import type { ModelRefresh } from '../../src/app/models/modelSource';
import { modelPresence } from '../../src/app/daemon/DaemonProvider';
import { readCatalog } from '../../src/app/models/catalog';
import { buildModelList } from '../../src/app/models/modelList';
import { DaemonClientError, type HealthIdentity } from '../../src/shared/kernel';

interface Kernel {
  url: string;
  token: string;
  pid: number;
}

// A scripted application and kernel: each start or restart launches the next kernel of the list.
function fakeDeps(
  kernels: Kernel[],
  opts: {
    health?: (k: Kernel) => Partial<HealthIdentity>;
    endpoint?: () => Kernel;
    hardware?: unknown;
    devices?: (k: Kernel) => unknown;
    models?: (url: string | null) => Promise<ModelRefresh>;
  } = {},
) {
  let index = -1;
  // The running kernel ended; the application still reports it until it starts another.
  let killed = false;
  const commands: string[] = [];
  let healthCalls = 0;
  const status = () => ({ running: true, ...kernels[index]! });
  const deps: ConnectionDeps = {
    invoke: async <T,>(cmd: string) => {
      commands.push(cmd);
      if (cmd === 'daemon_start' || cmd === 'daemon_restart') {
        index += 1;
        killed = false;
      }
      if (cmd === 'daemon_endpoint') return (opts.endpoint?.() ?? kernels[index]!) as T;
      if (cmd === 'desktop_hardware_profile') return opts.hardware as T;
      return status() as T;
    },
    health: async (url) => {
      healthCalls += 1;
      const k = kernels[index]!;
      if (killed || url !== k.url) throw new Error('connection refused');
      return {
        status: 'ok',
        serverVersion: '1.0',
        pid: k.pid,
        instanceToken: k.token,
        modelInstalled: true,
        modelResident: true,
        voiceIdMinEnrollmentSpeechSeconds: 10,
        recognizedAudioExtensions: ['wav'],
        ...opts.health?.(k),
      };
    },
    devices: async (url) => {
      const k = kernels.find((x) => x.url === url)!;
      if (!opts.devices) throw new Error('connection refused');
      return opts.devices(k);
    },
    models: (url) => opts.models?.(url) ?? Promise.resolve({ models: [], defaultModelInfo: null as never, languageLabels: {}, catalogError: null }),
    sleep: () => Promise.resolve(),
  };
  return {
    deps,
    commands,
    healthCalls: () => healthCalls,
    kill: () => (killed = true),
    // The application replaces the kernel on its own (a backend switch restarts it).
    replace: () => (index += 1),
  };
}

const k1 = { url: 'http://127.0.0.1:1', token: 'a', pid: 1 };
const k2 = { url: 'http://127.0.0.1:2', token: 'b', pid: 2 };
const k3 = { url: 'http://127.0.0.1:3', token: 'c', pid: 3 };

describe('starting the kernel', () => {
  it('adopts a kernel that proves its identity', async () => {
    const { deps } = fakeDeps([k1]);
    const c = new DaemonConnection(deps);
    expect(c.snapshot().daemon).toBe('starting');
    expect(await c.ensureDaemonReady()).toEqual(k1);
    expect(c.snapshot()).toMatchObject({ daemon: 'ready', daemonEndpoint: k1, engineVersion: '1.0', daemonLastError: null });
  });

  it('becomes ready only after the model list settled, and a failed list does not stop the adoption', async () => {
    let states: string[] = [];
    const info = { status: 'installed' as const, modelId: 'm', pull: 'm:q4', activation: 'committed' as const };
    const { deps } = fakeDeps([k1, k2], {
      models: async (url) => {
        states.push(c.snapshot().daemon);
        if (url === k2.url) throw new Error('list failed');
        return { models: [], defaultModelInfo: info, languageLabels: {}, catalogError: null };
      },
    });
    const c = new DaemonConnection(deps);
    await c.ensureDaemonReady();
    expect(states).toEqual(['starting']);
    expect(c.snapshot()).toMatchObject({ daemon: 'ready', defaultModelInfo: info });
    await c.restartDaemon();
    expect(c.snapshot()).toMatchObject({ daemon: 'ready', daemonEndpoint: k2 });
  });

  it('a status without its token fails and leaves the connection offline', async () => {
    const { deps } = fakeDeps([{ ...k1, token: '' }]);
    const c = new DaemonConnection(deps);
    await expect(c.ensureDaemonReady()).rejects.toThrow('Vestral daemon status is missing endpoint ownership data.');
    expect(c.snapshot()).toMatchObject({ daemon: 'offline', daemonLastError: 'Vestral daemon status is missing endpoint ownership data.' });
  });

  it.each([
    ['a pid as text', { ...k1, pid: '1' }],
    ['a url as a number', { ...k1, url: 80 }],
    ['a running flag as text', { ...k1, running: 'yes' }],
  ])('a start reply with %s is refused at once, before any health probe', async (_, status) => {
    const { deps, healthCalls } = fakeDeps([status as unknown as Kernel]);
    const c = new DaemonConnection(deps);
    await expect(c.ensureDaemonReady()).rejects.toThrow('The application answered daemon_start with an unexpected reply');
    expect(healthCalls()).toBe(0);
    expect(c.snapshot().daemon).toBe('offline');
  });

  it.each([
    ['another token', { instanceToken: 'other' }, 'Vestral daemon instance token mismatch.'],
    ['another pid', { pid: 99 }, 'Vestral daemon pid mismatch: expected 1, got 99.'],
    ['a failing status', { status: 'degraded' }, "Vestral daemon health status is 'degraded'."],
  ])('a kernel answering with %s is never adopted', async (_, health, reason) => {
    const { deps, healthCalls } = fakeDeps([k1], { health: () => health });
    const c = new DaemonConnection(deps);
    await expect(c.ensureDaemonReady()).rejects.toThrow(`Vestral daemon did not become ready at ${k1.url}. ${reason}`);
    expect(healthCalls()).toBe(30);
    expect(c.snapshot().daemonEndpoint).toBeNull();
  });

  it('an endpoint that changes while waiting fails that attempt and the next one checks again', async () => {
    let moved = true;
    const { deps } = fakeDeps([k1], {
      endpoint: () => {
        const answer = moved ? k2 : k1;
        moved = false;
        return answer;
      },
    });
    expect(await new DaemonConnection(deps).ensureDaemonReady()).toEqual(k1);
  });

  it('concurrent starts share one launch', async () => {
    const { deps, commands } = fakeDeps([k1]);
    const c = new DaemonConnection(deps);
    await Promise.all([c.ensureDaemonReady(), c.ensureDaemonReady()]);
    expect(commands.filter((x) => x === 'daemon_start')).toHaveLength(1);
  });
});

describe('restart and revive', () => {
  it('three restart requests during one restart lead to exactly one further restart', async () => {
    const { deps, commands } = fakeDeps([k1, k2, k3]);
    const c = new DaemonConnection(deps);
    await c.ensureDaemonReady();
    const first = c.restartDaemon();
    expect(c.snapshot()).toMatchObject({ daemon: 'starting', daemonEndpoint: null });
    await Promise.all([first, c.restartDaemon(), c.restartDaemon(), c.restartDaemon()]);
    expect(commands.filter((x) => x === 'daemon_restart')).toHaveLength(2);
    expect(c.snapshot().daemonEndpoint).toEqual(k3);
  });

  it('a live kernel is kept; a dead one is replaced, and concurrent revives share the work', async () => {
    const { deps, commands, kill } = fakeDeps([k1, k2, k3]);
    const c = new DaemonConnection(deps);
    await c.ensureDaemonReady();
    expect(await c.reviveDaemonEndpoint()).toEqual(k1);
    kill();
    const [a, b] = await Promise.all([c.reviveDaemonEndpoint(), c.reviveDaemonEndpoint()]);
    expect(a).toEqual(k2);
    expect(b).toEqual(k2);
    expect(commands.filter((x) => x === 'daemon_restart')).toHaveLength(1);
  });
});

describe('a kernel the application replaced on its own', () => {
  it.each([
    ['a revive', (c: DaemonConnection) => c.reviveDaemonEndpoint()],
    ['a health poll', (c: DaemonConnection) => c.pollHealth()],
  ])('is adopted by %s once it proves its identity, without another restart', async (_, notice) => {
    const { deps, commands, replace } = fakeDeps([k1, k2, k3]);
    const c = new DaemonConnection(deps);
    await c.ensureDaemonReady();
    replace();
    await notice(c);
    expect(c.currentEndpoint()).toEqual(k2);
    expect(c.snapshot()).toMatchObject({ daemon: 'ready', daemonEndpoint: k2 });
    expect(commands.filter((x) => x === 'daemon_restart')).toHaveLength(0);
  });

  it('is not adopted when it answers as another process', async () => {
    const { deps, replace } = fakeDeps([k1, k2], { health: (k) => (k === k2 ? { instanceToken: 'other' } : {}) });
    const c = new DaemonConnection(deps);
    await c.ensureDaemonReady();
    replace();
    await c.pollHealth();
    expect(c.snapshot()).toMatchObject({ daemon: 'ready', daemonEndpoint: k1 });
  });

  it('a poll of a kernel that ended with none in its place leaves the state and starts none', async () => {
    let running = true;
    const { deps, commands, kill } = fakeDeps([k1], {
      endpoint: () => {
        if (!running) throw new Error('Vestral sidecar is not running.');
        return k1;
      },
    });
    const c = new DaemonConnection(deps);
    await c.ensureDaemonReady();
    kill();
    running = false;
    await c.pollHealth();
    expect(c.snapshot()).toMatchObject({ daemon: 'ready', daemonEndpoint: k1 });
    expect(commands.filter((x) => x === 'daemon_start' || x === 'daemon_restart')).toHaveLength(1);
  });
});

describe('title-bar pill', () => {
  const inputs = { status: 'ready' as const, noModel: false, runtimeModelUnavailable: false, modelResident: true };
  it.each([
    [{ status: 'offline' as const, noModel: true }, 'red', 'daemon.offline', 'panel'],
    [{ runtimeModelUnavailable: true, noModel: true }, 'yellow', 'daemon.modelUnavailable', 'models'],
    [{ noModel: true, modelResident: false }, 'yellow', 'daemon.noModel', null],
    [{ modelResident: false }, 'yellow', 'daemon.notLoaded', null],
    [{ status: 'starting' as const }, 'yellow', 'daemon.starting', null],
    [{ status: 'starting' as const, runtimeModelUnavailable: true }, 'yellow', 'daemon.starting', null],
    [{}, 'green', 'daemon.ready', null],
  ])('%j shows a %s dot with %s', (patch, dot, labelKey, action) => {
    expect(pillView({ ...inputs, ...patch })).toMatchObject({ dot, labelKey, action });
  });

  // In the client role the local kernel's state never shows, even when it is stopped.
  it.each([
    ['idle', 'served', 'red', 'daemon.notConnected', 'unpaired'],
    ['connecting', 'disconnected', 'yellow', 'daemon.connecting', 'connecting'],
    ['pairing', 'disconnected', 'yellow', 'daemon.pairing', 'pairing'],
    ['error', 'served', 'red', 'daemon.connError', 'error'],
    ['connected', 'served', 'green', 'daemon.connected', 'ready'],
    ['connected', 'unbound', 'yellow', 'daemon.remoteEmpty', 'unbound'],
    ['connected', 'unreachable', 'yellow', 'daemon.remoteUnverified', 'unverified'],
    ['connected', 'disconnected', 'yellow', 'daemon.remoteUnverified', 'unverified'],
  ] as const)('a client %s with a %s snapshot shows a %s dot with %s', (status, served, dot, labelKey, remoteState) => {
    expect(pillView({ ...inputs, status: 'offline', client: { status, served } })).toEqual({ dot, labelKey, titleKey: 'daemon.remoteTitle', action: null, remoteState });
  });

  it.each([
    ['x'.repeat(500), `${'x'.repeat(219)}…`],
    [`short failure\nRecent daemon.log:\nsecret line`, 'short failure'],
    [`${'y'.repeat(218)}  z${'w'.repeat(40)}`, `${'y'.repeat(218)}…`],
    ['x'.repeat(220), 'x'.repeat(220)],
  ])('a start error of %#  is summarised', (error, summary) => expect(startErrorSummary(error)).toBe(summary));
});

describe('device profile', () => {
  const shellProfile = {
    name: ' Workstation ',
    memory: '32 GB',
    fitGb: 20,
    totalMemoryBytes: 34359738368,
    computeDevices: [
      { target: 'auto', effectiveTarget: 'accelerated', name: 'Auto' },
      { target: 'cpu', kind: 'cpu' },
    ],
  };
  const kernelDevices = (k: Kernel) => ({
    devices: [
      { id: 'auto', target: 'auto', effective_target: 'cpu', name: `auto of ${k.pid}` },
      { id: 'cpu', target: 'cpu', effective_target: 'cpu' },
    ],
  });

  it('takes the shell profile, then the devices of each adopted kernel, dropping the replies of an old one', async () => {
    const { deps, kill } = fakeDeps([k1, k2], { hardware: shellProfile, devices: kernelDevices });
    const c = new DaemonConnection(deps);
    await c.loadHardwareProfile();
    expect(c.snapshot().deviceInfo).toMatchObject({ name: 'Workstation', fitGB: 20, computeDevicesSource: 'shell' });
    expect(c.snapshot().deviceInfo.computeDevices.map((d) => d.name)).toEqual(['Auto', 'cpu']);
    await c.ensureDaemonReady();
    await c.loadHardwareProfile();
    expect(c.snapshot().deviceInfo).toMatchObject({ name: 'Workstation', computeDevicesSource: 'daemon', defaultExecutionTarget: 'cpu' });
    kill();
    await c.reviveDaemonEndpoint();
    await c.loadHardwareProfile();
    expect(c.snapshot().deviceInfo.computeDevices[0]!.name).toBe('auto of 2');
  });

  it('a profile it cannot use leaves the built-in one', async () => {
    const { deps } = fakeDeps([k1], { hardware: { ...shellProfile, fitGb: 0 } });
    const c = new DaemonConnection(deps);
    await c.loadHardwareProfile();
    expect(c.snapshot().deviceInfo).toEqual(DEFAULT_DEVICE_INFO);
  });
});

describe('model list', () => {
  it('a list the kernel does not give is said to be unreadable, not empty, until a read succeeds', async () => {
    // The catalogue alone, read before the kernel answered: a speech model, none installed.
    const asr = buildModelList(readCatalog({ models: [{ id: 'w', public: true, quants: [{ quant: 'q4_k', pull: 'w:q4_k' }] }] }, {}).models, [], null, 12);
    let broken = true;
    const { deps } = fakeDeps([k1], {
      models: async (url) => {
        if (url !== null && broken) throw new DaemonClientError('Local models response was not valid JSON.', 'Expected list response, got: "<html>"');
        return { models: asr, defaultModelInfo: null as never, languageLabels: {}, catalogError: null };
      },
    });
    const c = new DaemonConnection(deps);
    await c.loadHardwareProfile();
    expect(modelPresence({ ...c.snapshot(), daemon: 'ready' }).noModel).toBe(true);
    await c.ensureDaemonReady();
    expect(c.snapshot().modelsError).toBe('Local models response was not valid JSON.\nExpected list response, got: "<html>"');
    expect(modelPresence(c.snapshot()).noModel).toBe(false);
    broken = false;
    await c.refreshModels();
    expect(c.snapshot().modelsError).toBeNull();
  });


  it('keeps the list of the kernel served now when an older, slower refresh answers after it', async () => {
    const { deps } = fakeDeps([k1]);
    const c = new DaemonConnection(deps);
    await c.ensureDaemonReady();
    const answers: Array<(refresh: ModelRefresh) => void> = [];
    deps.models = () => new Promise((resolve) => answers.push(resolve));
    const listOf = (served: boolean): ModelRefresh => ({ models: [], defaultModelInfo: { served } as never, languageLabels: {}, catalogError: null });
    c.setOperatorRemote(true);
    c.setOperatorRemote(false);
    answers[1]!(listOf(false));
    await Promise.resolve();
    answers[0]!(listOf(true));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(c.snapshot().defaultModelInfo).toEqual({ served: false });
  });
});
