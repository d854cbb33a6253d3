import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installGlobalErrorHandlers, LocaleRootWithTraySync, RootErrorBoundary } from './shared';
import { OverlayApp, overlayMode, overlayRootClasses } from './overlay/OverlayApp';

installGlobalErrorHandlers();
const mode = overlayMode(location.search);
document.documentElement.classList.add(...overlayRootClasses(mode));
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <RootErrorBoundary>
      <LocaleRootWithTraySync>
        <OverlayApp mode={mode} />
      </LocaleRootWithTraySync>
    </RootErrorBoundary>
  </StrictMode>,
);
