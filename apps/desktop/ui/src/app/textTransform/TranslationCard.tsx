import { useEffect, useMemo, useState } from 'react';
import { SettingsCard, SettingsRow, useI18n } from '../../shared';
import { fallbackTarget, languageOptions, providerLanguages } from './languageLists';
import { defaultTranslationProfile, loadProfiles, subscribeDefaultProfile, subscribeKeys, PROFILES_CHANGED, PROFILES_KEY } from './profiles';
import { configuredServices } from './serviceEditing';
import { ServicesEditor } from './ServicesEditor';
import { chooseService, chooseTarget, listedServices, settleOnOpen } from './translationSettings';

const DESCRIPTIONS = {
  apple_translation: 'textTransform.providerAppleDesc',
  microsoft_free: 'textTransform.providerMicrosoftDesc',
  google_cloud: 'textTransform.providerGoogleCloudDesc',
  microsoft_azure: 'textTransform.providerAzureDesc',
  openai_compatible: 'textTransform.providerOpenaiDesc',
} as const;

function useProfilesVersion(): number {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const bump = () => setVersion((v) => v + 1);
    const offProfiles = subscribeKeys([PROFILES_KEY], PROFILES_CHANGED, bump);
    const offDefault = subscribeDefaultProfile(bump);
    return () => {
      offProfiles();
      offDefault();
    };
  }, []);
  return version;
}

// "Text processing": which service translates, and into which language.
export function TranslationCard() {
  const { t, locale } = useI18n();
  useEffect(settleOnOpen, []);
  const version = useProfilesVersion();
  const { services, current, configured } = useMemo(() => {
    const profiles = loadProfiles();
    return { services: listedServices(profiles), current: defaultTranslationProfile(profiles), configured: configuredServices(profiles) };
    // `version` re-reads the store after every change notice.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [version]);
  const provider = current?.provider;
  const options = useMemo(() => languageOptions(provider ? providerLanguages(provider) : [], locale), [provider, locale]);
  const target = fallbackTarget(current?.targetLanguage, options.map((o) => o.code), locale);
  const shown = options.length > 0 ? options : target ? [{ code: target, label: target }] : [];
  const desc = t(current && current.provider in DESCRIPTIONS ? DESCRIPTIONS[current.provider as keyof typeof DESCRIPTIONS] : 'textTransform.providerGoogleDesc');
  return (
    <SettingsCard title={t('textTransform.settingsTitle')}>
      <SettingsRow label={t('textTransform.targetLanguage')} desc={desc}>
        <div className="translation-menus">
          <select
            aria-label={t('textTransform.advancedTitle')}
            style={{ minWidth: 210 }}
            value={current?.id ?? ''}
            onChange={(e) => chooseService(e.target.value)}
          >
            {services.map((s) => (
              <option key={s.id} value={s.id}>
                {s.label}
              </option>
            ))}
          </select>
          <select aria-label={t('textTransform.targetLanguage')} style={{ minWidth: 240 }} value={target ?? ''} onChange={(e) => chooseTarget(e.target.value)}>
            <optgroup label={t('textTransform.targetLanguage')}>
              {shown.map((o) => (
                <option key={o.code} value={o.code}>
                  {o.label}
                </option>
              ))}
            </optgroup>
          </select>
        </div>
      </SettingsRow>
      <ServicesEditor services={configured} />
    </SettingsCard>
  );
}
