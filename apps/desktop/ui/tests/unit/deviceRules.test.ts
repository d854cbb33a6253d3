// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { emptyResultCause, readCrashSignal, sessionExecutionTarget, showsCpuForcedNotice } from '../../src/app/daemon/crashSignal';
import { DEFAULT_DEVICE_INFO, profileFromShell, profileWithKernelDevices } from '../../src/app/daemon/deviceProfile';
import { withDaemonRetry } from '../../src/app/daemon/retryOnce';
import { DaemonClientError } from '../../src/shared';

const auto = { target: 'auto' };
const cpu = { target: 'cpu' };

describe('hardware profile from the shell', () => {
  const base = { name: 'PC', memory: '16 GB', fitGb: 10 };
  it.each([
    ['fitGb 0', { ...base, fitGb: 0 }],
    ['fitGb not finite', { ...base, fitGb: 'x' }],
    ['no name', { memory: '16 GB', fitGb: 10 }],
    ['not an object', 'PC'],
  ])('%s is not used', (_, reply) => expect(profileFromShell(reply)).toBeNull());

  it('blank texts fall back to the built-in ones, and a device list without auto is ignored', () => {
    const p = profileFromShell({ ...base, name: '  ', memory: '', totalMemoryBytes: -1, computeDevices: [cpu] })!;
    expect(p).toMatchObject({ name: DEFAULT_DEVICE_INFO.name, memory: DEFAULT_DEVICE_INFO.memory, totalMemoryBytes: null, defaultExecutionTarget: 'cpu' });
    expect(p.computeDevices).toEqual(DEFAULT_DEVICE_INFO.computeDevices);
  });

  it('device entries: bad targets dropped, kind derived, texts trimmed', () => {
    const p = profileFromShell({
      ...base,
      defaultExecutionTarget: 'accelerated',
      computeDevices: [auto, { target: 'gpu' }, { target: 'accelerated', kind: 'weird', id: ' g0 ', meta: ' fast ', memory: ' ', effectiveTarget: 'accelerated' }, cpu],
    })!;
    expect(p.defaultExecutionTarget).toBe('accelerated');
    expect(p.computeDevices.map((d) => [d.id, d.kind, d.meta, d.memory, d.effectiveTarget])).toEqual([
      ['auto', 'auto', '', null, 'cpu'],
      ['g0', 'accelerated', 'fast', null, 'accelerated'],
      ['cpu', 'cpu', '', null, 'cpu'],
    ]);
  });
});

describe('kernel devices', () => {
  const profile = { ...DEFAULT_DEVICE_INFO, name: 'PC' };
  it.each([
    ['no devices array', {}],
    ['no cpu device', { devices: [{ target: 'auto', effective_target: 'cpu' }] }],
    ['cpu entry without an effective target', { devices: [{ target: 'auto', effective_target: 'cpu' }, cpu] }],
  ])('%s is ignored', (_, reply) => expect(profileWithKernelDevices(profile, reply)).toBeNull());

  it.each([
    [{ default_execution_target: 'accelerated' }, 'accelerated'],
    [{ default_execution_target: 'gpu' }, 'accelerated'],
    [{}, 'accelerated'],
  ])('default target %j gives %s', (extra, target) => {
    const merged = profileWithKernelDevices(profile, {
      devices: [{ target: 'auto', effective_target: 'accelerated' }, { target: 'cpu', effective_target: 'cpu' }],
      ...extra,
    })!;
    expect(merged).toMatchObject({ name: 'PC', computeDevicesSource: 'daemon', defaultExecutionTarget: target });
  });
});

describe('crash signal', () => {
  const start = 1_000;
  it.each([
    [{ lastCrashEpochMs: 0, cpuForcedDegraded: true }, 'silence'],
    [{ lastCrashEpochMs: 999, cpuForcedDegraded: false }, 'silence'],
    [{ lastCrashEpochMs: 1_000, cpuForcedDegraded: false }, 'crashed'],
    [{ lastCrashEpochMs: 5_000, cpuForcedDegraded: true }, 'crashedCpuFallback'],
    [{ lastCrashEpochMs: -3 }, 'silence'],
  ])('%j after a session started at 1000 ms: %s', (reply, cause) => expect(emptyResultCause(readCrashSignal(reply), start)).toBe(cause));

  it('forced CPU overrides the chosen target and raises the settings notice only for accelerated', () => {
    const forced = readCrashSignal({ lastCrashEpochMs: 1, cpuForcedDegraded: true });
    expect(sessionExecutionTarget(forced, 'accelerated')).toBe('cpu');
    expect(sessionExecutionTarget(readCrashSignal(null), 'accelerated')).toBe('accelerated');
    expect([showsCpuForcedNotice(forced, 'accelerated'), showsCpuForcedNotice(forced, 'auto')]).toEqual([true, false]);
  });
});

describe('retry once after a revival', () => {
  const e1 = { url: 'http://127.0.0.1:1', token: 'a', pid: 1 };
  const e2 = { url: 'http://127.0.0.1:2', token: 'b', pid: 2 };
  const unreachable = () => DaemonClientError.connection('refused');

  it.each([
    ['a connection failure, revived to a new kernel', unreachable, 'read-only', e2, { result: 'ok:2', endpoint: e2 }],
    ['a connection failure, revived to the same kernel', unreachable, 'idempotent-write', e1, 'refused-first'],
    ['a connection failure with policy never', unreachable, 'never', e2, 'refused-first'],
    ['an HTTP failure', () => new DaemonClientError('Daemon returned HTTP 500.'), 'read-only', e2, 'http'],
  ] as const)('%s', async (_, fail, policy, revived, outcome) => {
    let calls = 0;
    const run = withDaemonRetry(
      async () => e1,
      async (e) => {
        calls += 1;
        if (calls === 1) throw fail();
        return `ok:${e.pid}`;
      },
      { policy, reviveEndpoint: async () => revived },
    );
    if (typeof outcome === 'object') await expect(run).resolves.toEqual(outcome);
    else await expect(run).rejects.toThrow(outcome === 'http' ? 'Daemon returned HTTP 500.' : 'Could not reach the Vestral daemon.');
    expect(calls).toBe(typeof outcome === 'object' ? 2 : 1);
  });
});
