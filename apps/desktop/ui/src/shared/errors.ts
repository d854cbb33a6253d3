// Turning thrown or rejected values into the message a view shows.

export const UNKNOWN_ERROR = 'Unknown error.';

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (typeof value !== 'object' || value === null) return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

export function errorText(error: unknown, fallback = UNKNOWN_ERROR): string {
  if (error instanceof Error && nonBlank(error.message)) return error.message;
  if (nonBlank(error)) return error;
  if (error === null || error === undefined) return fallback;
  if (isPlainObject(error)) {
    for (const field of ['message', 'error', 'reason', 'detail']) {
      if (nonBlank(error[field])) return error[field];
    }
    try {
      const json = JSON.stringify(error);
      if (json !== undefined && json !== '{}' && json !== '[]') return json;
    } catch {
      // Cyclic or otherwise unwritable: the fallback.
    }
    return fallback;
  }
  // A blank string, or a value whose string form is empty, blank or "[object Object]".
  const text = String(error);
  return text.trim() !== '' && text !== '[object Object]' ? text : fallback;
}

// How the shell answers a command of its vocabulary whose row this build does not have yet.
export const isNotInBuild = (error: unknown) => / is not available in this build yet\.$/.test(errorText(error));

export function diagnosticText(error: unknown, fallback = UNKNOWN_ERROR): string {
  if (isPlainObject(error)) {
    if (nonBlank(error.diagnostic)) return error.diagnostic;
    if (nonBlank(error.code)) return `${error.code}: ${errorText(error, fallback)}`;
  }
  return errorText(error, fallback);
}

const EXPORT_DENIED = /forbidden|not allowed|permission/i;

export function exportFailureText(error: unknown): string {
  const text = errorText(error);
  return EXPORT_DENIED.test(text)
    ? `${text}\n\nThe export path must be selected through the native save dialog before Vestral Desktop can write the transcript.`
    : text;
}

// The details of an error for the log: name, message and stack of an Error, else its errorText.
export function errorDetails(error: unknown): string {
  if (error instanceof Error) return `${error.name}: ${error.message}\n${error.stack ?? ''}`;
  return errorText(error);
}
