import { Component, type ErrorInfo, type ReactNode } from 'react';
import { logUiError } from './log';

// The fatal screen's texts are fixed and bilingual: the dictionaries may be what failed.
const HEADING = 'Vestral Desktop hit an unexpected error / 界面遇到意外错误';
const BODY =
  'The interface crashed but the app is still running. Reload to continue; please report the details below. / 界面崩溃但应用仍在运行，可点击重新加载继续，并反馈以下错误详情。';

function renderErrorDetails(error: unknown, componentStack: string | null | undefined): string {
  let details: string;
  if (error instanceof Error) details = error.stack ?? `${error.name}: ${error.message}`;
  else details = String(error);
  return componentStack ? `${details}\n\nComponent stack:${componentStack}` : details;
}

interface State {
  details: string | null;
}

export class RootErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { details: null };

  static getDerivedStateFromError(error: unknown): State {
    return { details: renderErrorDetails(error, null) };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error('RootErrorBoundary caught a fatal render error', error, info.componentStack);
    const details = renderErrorDetails(error, info.componentStack);
    this.setState({ details });
    logUiError({ source: 'RootErrorBoundary', message: 'Vestral Desktop hit an unexpected error.', diagnostic: details });
  }

  override render(): ReactNode {
    const { details } = this.state;
    if (details === null) return this.props.children;
    return (
      <div className="fatal-error-screen">
        <div className="fatal-error-card" role="alert">
          <h1>{HEADING}</h1>
          <p>{BODY}</p>
          <pre>{details}</pre>
          <div className="fatal-error-actions">
            <button type="button" onClick={() => window.location.reload()}>
              Reload / 重新加载
            </button>
            <button
              type="button"
              onClick={() => void navigator.clipboard?.writeText(details).catch(() => undefined)}
            >
              Copy details / 复制详情
            </button>
          </div>
        </div>
      </div>
    );
  }
}
