import type { TextKey } from '../../src/shared/i18n';
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { DaemonConnection } from '../../src/app/daemon/connection';
import { currentModelId, DefaultModelChip, idleChipLabel, setDefaultFailureText } from '../../src/app/models/DefaultModelChip';
import { buildModelList } from '../../src/app/models/modelList';
import { readDefaultModel, writeDefaultModel, type DefaultModelInfo } from '../../src/app/models/modelSource';
import { LocaleProvider, translate } from '../../src/shared';
import type { InstalledEntry } from '../../src/shared/kernel';

const pack = (modelId: string): InstalledEntry => ({
  modelId,
  pull: `${modelId}:f16`,
  quant: 'f16',
  suffix: 'f16',
  filename: null,
  sizeBytes: 1,
  sha256: null,
  source: 'local',
  displayName: modelId,
});
const info = (over: Partial<DefaultModelInfo> = {}): DefaultModelInfo => ({ status: 'unset', modelId: null, pull: null, activation: 'unavailable', ...over });
const t = (key: TextKey) => translate('en', key);

describe('default model texts', () => {
  it.each([
    ['activation-rolled-back: kept the old model', 'Activation rolled back — previous model kept'],
    ['activation-fallback: cpu', 'Running a fallback model'],
    ['disk full', 'disk full'],
  ])('a failed pick %j shows %j', (error, text) => expect(setDefaultFailureText(error, t)).toBe(text));

  it.each([
    [info({ status: 'installed', activation: 'rolled-back' }), 'models.chip.rolledBack'],
    [info({ status: 'not_installed' }), 'models.chip.unavailable'],
    [info({ status: 'unset' }), 'models.select'],
    [info({ status: 'installed', activation: 'fallback' }), 'models.chip.fallback'],
    [null, 'models.select'],
  ])('%j shows %s', (i, label) => expect(idleChipLabel(i).label).toBe(label));

  it('a default that is installed but not committed is not current', () => {
    const models = buildModelList([], [pack('a')], null, 12);
    expect(currentModelId(models, info({ status: 'installed', pull: 'a:f16' }))).toBe('');
    expect(currentModelId(models, info({ status: 'installed', pull: 'a:f16', activation: 'committed' }))).toBe('a:f16');
  });
});

describe('start-up reconciliation and setting the default', () => {
  const k = { url: 'http://127.0.0.1:1', token: 't', pid: 1 };
  function connection(installed: InstalledEntry[], committed: DefaultModelInfo) {
    const commands: [string, unknown][] = [];
    const c = new DaemonConnection({
      invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
        commands.push([cmd, args]);
        if (cmd === 'daemon_endpoint') return k as T;
        return { running: true, ...k } as T;
      },
      health: async () => ({ status: 'ok', serverVersion: '1', pid: 1, instanceToken: 't', modelInstalled: true, modelResident: true, voiceIdMinEnrollmentSpeechSeconds: 10, recognizedAudioExtensions: [] }),
      devices: async () => ({}),
      models: async () => ({ models: buildModelList([], installed, null, 12), defaultModelInfo: committed, languageLabels: {}, catalogError: null }),
      sleep: () => Promise.resolve(),
    });
    return { c, sets: () => commands.filter(([cmd]) => cmd === 'daemon_set_default_model').map(([, a]) => a) };
  }

  it.each([
    ['one installed model and no committed default: it becomes the default', [pack('a')], info(), [{ model: 'a:f16' }]],
    ['two installed models: nothing', [pack('a'), pack('b')], info(), []],
    ['a committed default: nothing', [pack('a')], info({ status: 'installed', pull: 'a:f16', activation: 'committed' }), []],
  ])('%s', async (_, installed, committed, sets) => {
    const { c, sets: made } = connection(installed, committed);
    await c.ensureDaemonReady();
    await new Promise((r) => setTimeout(r, 0));
    expect(made()).toEqual(sets);
  });

  it('a key that names no installed model is refused before any request', async () => {
    const { c, sets } = connection([pack('a'), pack('b')], info());
    await c.ensureDaemonReady();
    await expect(c.setDefault('zzz')).rejects.toThrow("Cannot set default: 'zzz' is not an installed model.");
    await c.setDefault('b');
    expect(sets()).toEqual([{ model: 'b:f16' }]);
  });
});

describe('the served default in the host role', () => {
  const operator = (status: number, body: string) => {
    const calls: [string, unknown][] = [];
    const call = async <T,>(cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args]);
      return { status, body } as T;
    };
    return { calls, call };
  };

  it('reads the served kernel through the operator channel', async () => {
    const { calls, call } = operator(200, JSON.stringify({ default_model_status: 'installed', default_model: 'a', default_pull: 'a:q8_0', activation: 'committed' }));
    expect(await readDefaultModel(true, call)).toEqual(info({ status: 'installed', modelId: 'a', pull: 'a:q8_0', activation: 'committed' }));
    expect(calls).toEqual([['remote_server_operator_json', { method: 'GET', path: '/v1/models/default' }]]);
    expect(await readDefaultModel(true, operator(200, JSON.stringify({ default_model_status: 'odd', default_model: 'a' })).call)).toEqual(info({ modelId: 'a' }));
  });

  it.each([
    [503, '{}', 'Vestral remote server returned HTTP 503.'],
    [200, 'not json', 'Vestral remote server default-model response was not JSON.'],
  ])('a read answering %i %j fails', async (status, body, error) => {
    await expect(readDefaultModel(true, operator(status, body).call)).rejects.toThrow(error);
  });

  it.each([
    ['a:q8_0', { pull: 'a:q8_0' }],
    ['a', { id: 'a' }],
  ])('the key %j is posted as %j', async (key, body) => {
    const { calls, call } = operator(204, '');
    await writeDefaultModel(key, true, call);
    expect(calls).toEqual([['remote_server_operator_json', { method: 'POST', path: '/v1/models/default', body: JSON.stringify(body) }]]);
  });

  it.each([
    [409, 'busy', 'Vestral remote server returned HTTP 409. busy'],
    [500, '', 'Vestral remote server returned HTTP 500.'],
  ])('a write refused with %i %j fails', async (status, body, error) => {
    await expect(writeDefaultModel('a', true, operator(status, body).call)).rejects.toThrow(new Error(error));
  });

  it('the connection reads and writes the served default once this computer serves', async () => {
    const seen: boolean[] = [];
    const commands: [string, unknown][] = [];
    const k = { url: 'http://127.0.0.1:1', token: 't', pid: 1 };
    const c = new DaemonConnection({
      invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
        commands.push([cmd, args]);
        return (cmd === 'remote_server_operator_json' ? { status: 200, body: '' } : cmd === 'daemon_endpoint' ? k : { running: true, ...k }) as T;
      },
      health: async () => ({ status: 'ok', serverVersion: '1', pid: 1, instanceToken: 't', modelInstalled: true, modelResident: true, voiceIdMinEnrollmentSpeechSeconds: 10, recognizedAudioExtensions: [] }),
      devices: async () => ({}),
      models: async (_url, _fit, operatorRemote) => {
        seen.push(operatorRemote);
        return { models: buildModelList([], [pack('a'), pack('b')], null, 12), defaultModelInfo: info(), languageLabels: {}, catalogError: null };
      },
      sleep: () => Promise.resolve(),
    });
    await c.ensureDaemonReady();
    c.setOperatorRemote(true);
    await c.setDefault('b');
    expect(seen).toEqual([false, true, true]);
    expect(commands.filter(([cmd]) => cmd.includes('default'))).toEqual([]);
    expect(commands.filter(([cmd]) => cmd === 'remote_server_operator_json')).toEqual([['remote_server_operator_json', { method: 'POST', path: '/v1/models/default', body: '{"pull":"b:f16"}' }]]);
  });
});

describe('model chip', () => {
  const two = [
    { ...pack('a'), pull: 'a:q4_k', quant: 'q4_k' },
    { ...pack('a'), pull: 'a:q8_0', quant: 'q8_0' },
    pack('b'),
  ];
  function chip(busySummary: string | null, onSetDefault: (pull: string) => Promise<void> = vi.fn(async () => undefined)) {
    render(
      <LocaleProvider>
        <DefaultModelChip
          models={buildModelList([], two, 'a:q4_k', 12)}
          defaultModelInfo={info({ status: 'installed', pull: 'a:q4_k', activation: 'committed' })}
          showQuant
          busySummary={busySummary}
          onSetDefault={onSetDefault}
          onOpenModels={() => undefined}
        />
      </LocaleProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: /a/ }));
    return onSetDefault;
  }

  it('names the current model with its quant and offers each installed quant in a side menu', async () => {
    const onSetDefault = chip(null);
    expect(screen.getByRole('button', { name: /a/ }).textContent).toBe('aQ4_K');
    const side = screen.getByRole('menu', { name: 'Quantized versions installed' });
    expect(within(side).getAllByRole('menuitemradio').map((b) => [b.textContent, b.getAttribute('aria-checked')])).toEqual([
      ['Q4_K', 'true'],
      ['Q8_0', 'false'],
    ]);
    fireEvent.click(within(side).getByTitle('Use Q8_0'));
    await waitFor(() => expect(onSetDefault).toHaveBeenCalledWith('a:q8_0'));
  });

  // Two picks in a row: the first one's failure, whenever it comes, is not the chip's state.
  it.each([
    ['after the second pick succeeded', ['second', 'first']],
    ['before the second pick succeeded', ['first', 'second']],
  ])('a superseded pick that fails %s shows no failure', async (_, order) => {
    const settle: Record<string, () => void> = {};
    const onSetDefault = vi.fn(
      (pull: string) =>
        new Promise<void>((resolve, reject) => {
          settle[pull === 'b:f16' ? 'first' : 'second'] = pull === 'b:f16' ? () => reject(new Error('activation-rolled-back: superseded')) : resolve;
        }),
    );
    chip(null, onSetDefault);
    fireEvent.click(screen.getByRole('menuitemradio', { name: /^b/ }));
    fireEvent.click(screen.getByRole('button', { name: /a/ }));
    fireEvent.click(screen.getByTitle('Use Q8_0'));
    expect(onSetDefault.mock.calls).toEqual([['b:f16'], ['a:q8_0']]);
    for (const which of order) {
      await act(async () => settle[which]!());
    }
    expect(screen.queryByText('Failed to set default')).toBeNull();
  });

  it('the last pick that fails shows its failure', async () => {
    chip(null, () => Promise.reject(new Error('disk full')));
    fireEvent.click(screen.getByRole('menuitemradio', { name: /^b/ }));
    expect((await screen.findByText('Failed to set default')).getAttribute('title')).toBe('disk full');
  });

  it('asks before switching while something runs', async () => {
    const onSetDefault = chip('a model download');
    fireEvent.click(screen.getByRole('menuitemradio', { name: /^b/ }));
    expect(onSetDefault).not.toHaveBeenCalled();
    fireEvent.click(within(screen.getByRole('alertdialog', { name: 'Switch model?' })).getByRole('button', { name: 'Switch' }));
    await waitFor(() => expect(onSetDefault).toHaveBeenCalledWith('b:f16'));
  });
});
