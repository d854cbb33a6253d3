import { SelectMenu, useI18n } from '../../shared';
import { AUTO, languageLabel, orderedOptions, validLanguage, type LanguageLabels, type LanguageSpec } from './languageModes';

interface LanguagePickerProps {
  value: string;
  spec: LanguageSpec;
  labels: LanguageLabels;
  onChange: (code: string) => void;
  'aria-label'?: string;
}

// The language menu: Auto-detect first, the current choice marked; one option or none leaves
// nothing to choose.
export function LanguagePicker({ value, spec, labels, onChange, 'aria-label': ariaLabel }: LanguagePickerProps) {
  const { t, locale } = useI18n();
  const label = (code: string) => (code === AUTO ? t('settings.language.auto') : languageLabel(code, labels, locale));
  const current = validLanguage(spec, value);
  const options = orderedOptions(spec.options, label, locale).map((o) => ({
    id: o.code,
    label: label(o.code),
    meta: o.isAuto ? t('settings.language.autoMeta') : undefined,
  }));
  return (
    <SelectMenu
      aria-label={ariaLabel}
      value={current}
      options={options}
      onChange={onChange}
      head={t('settings.langMenuHead')}
      maxHeight={320}
      disabled={spec.options.length <= 1}
    />
  );
}
