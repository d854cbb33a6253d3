import { describe, expect, it } from 'vitest';
import { importFailure } from '../../src/app/models/fromDisk/importFailure';
import { translate, type TextKey } from '../../src/shared/i18n';
import { DaemonClientError } from '../../src/shared/kernel';

// The kernel's refusals of a local import, as it words them.
const refused = (diagnostic: string) => new DaemonClientError('Daemon returned HTTP 400.', diagnostic);

describe('an import from disk the kernel refused', () => {
  it.each<[string, string, TextKey, Record<string, string>?]>([
    ['a family it has no importer for', "no importer for model_type 'bert' yet", 'models.fromDisk.error.unsupportedFamily', { family: 'bert' }],
    ['a folder without config.json', "could not read '/m/empty/config.json': No such file or directory (os error 2)", 'models.fromDisk.error.noConfig'],
    ['a config.json that is not JSON', "could not parse '/m/x/config.json': key must be a string at line 1 column 2", 'models.fromDisk.error.badConfig'],
    ['a file that is no pack', "ggml package file '/m/notes.vstr' has unknown magic bytes: [118, 101, 115, 116]", 'models.fromDisk.error.notPack'],
    ['a path gone meanwhile', "local import path '/m/gone' does not exist", 'models.fromDisk.error.missing'],
    ['a full disk', "Insufficient free disk space under '/h/models': need 10 bytes, available 1 bytes", 'models.fromDisk.error.noSpace'],
    ['anything else', 'tensor model.encoder.conv1.weight has shape [1] where [192, 80, 3] was expected', 'models.fromDisk.error.failed'],
  ])('%s reads as its own text in each language, the kernel words under Details', (_, diagnostic, key, vars) => {
    for (const locale of ['en', 'zh-CN']) {
      const t = (k: TextKey, v?: Record<string, string | number>) => translate(locale, k, v);
      expect(importFailure(refused(diagnostic), t)).toEqual({ message: translate(locale, key, vars), details: diagnostic });
    }
  });

  it('an engine that cannot be reached says so, not that the model was refused', () => {
    const t = (k: TextKey) => translate('zh-CN', k);
    expect(importFailure(DaemonClientError.connection('connection refused'), t).message).toBe(translate('zh-CN', 'daemon.connectionErrorTitle'));
  });
});
