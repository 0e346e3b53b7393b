import { fileURLToPath, URL } from 'node:url';
import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';
import tailwindcss from '@tailwindcss/vite';

// The program embeds dist/ and serves every file but index.html from /assets/, so each
// built file is named "<module>-<8 hash characters>.<ext>" after the module it holds.
const hashedName = 'assets/[name]-[hash:8]';

// The npm font files are renamed to the face they carry, so dist/assets shows which weight is which.
const fontNames: Record<string, string> = {
  'inter-latin-400-normal': 'Inter-Regular',
  'inter-latin-500-normal': 'Inter-Medium',
  'inter-latin-600-normal': 'Inter-Semibold',
  'inter-latin-700-normal': 'Inter-Bold',
  'instrument-serif-latin-400-normal': 'InstrumentSerif-Regular',
};

function assetFileName(asset: { names?: string[] }): string {
  const file = asset.names?.[0] ?? 'asset';
  const dot = file.lastIndexOf('.');
  const stem = dot > 0 ? file.slice(0, dot) : file;
  const renamed = fontNames[stem];
  return renamed ? `assets/${renamed}-[hash:8][extname]` : `${hashedName}[extname]`;
}

// Shared modules get a file of their own named after the module (src/lib/useBackend.ts ->
// useBackend-xxxxxxxx.js), so a view's file holds only the view and a shared module is fetched
// once per window. The host interface (src/host/) is one file, `host`; without a chunk of its own
// it would be folded into whichever shared module imports it first. The SVG logo module is one
// file too: several views import it.
function sharedChunk(id: string): string | undefined {
  const lib = /\/src\/lib\/([A-Za-z0-9]+)\.ts$/.exec(id);
  if (lib) return lib[1];
  if (id.includes('/src/host/') && !id.includes('/src/host/testing/')) return 'host';
  if (/\/src\/assets\/vorn-light\.svg\?inline$/.test(id)) return 'vorn-light';
  if (/\/src\/recorder\/mp3\.wasm\?inline$/.test(id)) return 'mp3';
  return undefined;
}

export default defineConfig({
  plugins: [vue(), tailwindcss()],
  // The recorder's MP3 encoder is a WebAssembly module imported as bytes (src/recorder/mp3Encoder.ts).
  assetsInclude: ['**/*.wasm'],
  resolve: {
    alias: { '@': fileURLToPath(new URL('./src', import.meta.url)) },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Every font, picture and module stays a file of its own; nothing is inlined by size.
    assetsInlineLimit: 0,
    // The host's web views support module preloading; no inline polyfill in index.html.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: `${hashedName}.js`,
        chunkFileNames: `${hashedName}.js`,
        assetFileNames: assetFileName,
        manualChunks: sharedChunk,
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts'],
    // The MP3 tests encode seconds of audio in plain JavaScript; on a busy two-core machine that
    // takes longer than the default five seconds.
    testTimeout: 30_000,
  },
});
