import type { TextKey, Translate } from '../../../shared/i18n';
import { errorText } from '../../../shared/errors';
import { DaemonClientError, describeDaemonError, type DescribedText } from '../../../shared/kernel';

// The kernel words an import refusal in English; each reason a user can act on has its text here,
// any other shows the general line with the kernel's words under Details.
const REASONS: readonly (readonly [RegExp, TextKey])[] = [
  [/no importer for model_type '([^']*)'/, 'models.fromDisk.error.unsupportedFamily'],
  [/could not read '[^']*config\.json': No such file/, 'models.fromDisk.error.noConfig'],
  [/could not (read|parse) '[^']*config\.json'/, 'models.fromDisk.error.badConfig'],
  [/unknown magic bytes|is not a model pack of a known architecture|cannot be checked by this build/, 'models.fromDisk.error.notPack'],
  [/does not exist/, 'models.fromDisk.error.missing'],
  [/is a symbolic link|neither a folder nor a file/, 'models.fromDisk.error.notFolder'],
  [/Insufficient free disk space/, 'models.fromDisk.error.noSpace'],
];

// Why an import from disk failed, in the interface language; the raw words go under Details.
export function importFailure(error: unknown, t: Translate): DescribedText {
  if (error instanceof DaemonClientError) {
    if (error.connectionLayer) {
      const described = describeDaemonError(error, t, 'models.fromDisk');
      return { message: described.message, details: error.diagnostic || null };
    }
    const raw = error.diagnostic || error.message;
    for (const [pattern, key] of REASONS) {
      const hit = pattern.exec(raw);
      if (hit) return { message: t(key, { family: hit[1] ?? '' }), details: raw };
    }
    return { message: t('models.fromDisk.error.failed'), details: raw };
  }
  const raw = errorText(error);
  return { message: t('models.fromDisk.error.failed'), details: raw };
}
