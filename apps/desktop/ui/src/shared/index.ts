import './styles.css';

export * from './bridge';
export * from './i18n';
export { errorText, isNotInBuild, diagnosticText, exportFailureText, errorDetails, UNKNOWN_ERROR } from './errors';
export { redactLogText } from './redact';
export { logUiError, logFrontendLine, logStage, type UiError } from './log';
export { MIRRORED_KEYS, SETTINGS, mirrorLocalSetting, syncDesktopLocalSettings, readSetting, writeSetting, readFlag, writeFlag, readChoice, readJson, writeJson, type SettingName } from './localSettings';
export { openExternalLink, isSafeExternalUrl, LINK_SOURCES } from './externalLink';
export { installGlobalErrorHandlers } from './globalErrorHandlers';
export { RootErrorBoundary } from './RootErrorBoundary';
export { isWindows, isMac, isLinux, isInsideShell, featureEnabled, drawsOwnFrame, platformFlags } from './platform';
export { REVEAL_KEY, revealKey } from './revealKey';
export * from './components';
export * from './kernel';
export { featureContext } from './featureContext';
export { onSystemWake, type WakeInfo } from './wake';
export { useOneAtATime } from './useOneAtATime';
