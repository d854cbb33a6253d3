import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installGlobalErrorHandlers, LocaleRootWithTraySync, RootErrorBoundary } from './shared';
import { OverlayApp } from './overlay/OverlayApp';

installGlobalErrorHandlers();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RootErrorBoundary>
      <LocaleRootWithTraySync>
        <OverlayApp />
      </LocaleRootWithTraySync>
    </RootErrorBoundary>
  </StrictMode>,
);
