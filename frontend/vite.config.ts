import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        // Stable names for the shell; pages get their own hashed chunks.
        entryFileNames: 'assets/index.js',
        assetFileNames: (info) =>
          info.names?.[0] === 'index.css' ? 'assets/index.css' : 'assets/[name]-[hash][extname]',
        chunkFileNames: 'assets/[name]-[hash].js',
      },
    },
  },
  test: {
    // A test that renders or uses the window asks for jsdom in its first
    // line; the others skip setting up a page.
    environment: 'node',
    include: ['src/**/*.test.ts'],
    // A page rendered in jsdom takes seconds of CPU; on a loaded machine the
    // default 5 s per test is a clock on the machine, not on the code.
    testTimeout: 120000,
    hookTimeout: 120000,
    // Closing the workers is as slow as the rest there: past this the run
    // counts as failed though every test passed.
    teardownTimeout: 120000,
  },
});
