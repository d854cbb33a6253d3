import { resolve } from 'node:path';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

// Two pages, their two entry modules, one shared module `ui` and one stylesheet: the program
// embeds exactly these files, so nothing may split off (no dynamic import, no asset files).
const MAIN_ONLY = /\/node_modules\/(motion|motion-dom|motion-utils|framer-motion|marked|dompurify)\//;

export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    // An empty setting is no setting: it would empty the sources' own folder.
    outDir: process.env.VESTRAL_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: () => true,
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: resolve(__dirname, 'index.html'),
        overlay: resolve(__dirname, 'index.overlay.html'),
      },
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
        // The libraries only the main window uses (animation, Markdown, sanitiser) stay in its entry;
        // every stylesheet joins the shared one.
        manualChunks: (id) =>
          MAIN_ONLY.test(id) ? undefined : id.includes('/node_modules/') || id.includes('/src/shared/') || id.endsWith('.css') ? 'ui' : undefined,
      },
    },
  },
});
