'use strict';
// ESLint's recommended rules over the package's JavaScript: CommonJS for
// Node.js, with ES modules where a file says so by its name, and the
// browser's globals for the page of the Electron example.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['build/', 'out/', 'prebuilds/', 'simulator/build/'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.cjs'],
    languageOptions: { sourceType: 'commonjs', globals: globals.node },
  },
  {
    files: ['examples/electron/renderer.js'],
    languageOptions: { globals: globals.browser },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { sourceType: 'module', globals: globals.node },
  },
];
