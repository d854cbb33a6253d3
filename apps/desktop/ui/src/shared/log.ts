import { invoke } from './bridge';
import { redactLogText } from './redact';

// The front end's lines in the desktop log. None of these ever fails.

export interface UiError {
  source: string;
  message: string;
  diagnostic?: string;
}

export function logUiError({ source, message, diagnostic }: UiError): void {
  try {
    void invoke('log_ui_error', {
      source: redactLogText(source),
      message: redactLogText(message),
      diagnostic: redactLogText(diagnostic ?? ''),
    }).catch(() => undefined);
  } catch {
    // Logging never breaks its caller.
  }
}

export function logFrontendLine(message: string): void {
  void invoke('desktop_log', { message }).catch(() => undefined);
}

export function logStage(component: string, stage: string): void {
  void invoke('desktop_log_stage', { component, stage }).catch(() => undefined);
}
