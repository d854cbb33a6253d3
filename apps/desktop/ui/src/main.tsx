import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import {
  installGlobalErrorHandlers,
  LocaleRootWithTraySync,
  RootErrorBoundary,
  syncDesktopLocalSettings,
} from './shared';
import { AppRoot } from './app/AppRoot';

async function start(): Promise<void> {
  installGlobalErrorHandlers();
  // Nothing renders before the stored settings are in place.
  await syncDesktopLocalSettings();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <RootErrorBoundary>
        <LocaleRootWithTraySync>
          <AppRoot />
        </LocaleRootWithTraySync>
      </RootErrorBoundary>
    </StrictMode>,
  );
}

void start();
