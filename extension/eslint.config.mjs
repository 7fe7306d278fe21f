// The extension runs only in current Chromium and Firefox, so it may use current JavaScript. The
// background is a classic script (Chromium's service worker, Firefox's background page) that
// loads sha256.js and runner.js beside it; runner.js runs in pages and must stand alone.
import js from '@eslint/js';
import globals from 'globals';

const rules = {
  ...js.configs.recommended.rules,
  'no-empty': ['error', {allowEmptyCatch: true}],
  'no-unused-vars': ['error', {caughtErrors: 'none'}],
  'eqeqeq': 'error',
  'no-shadow': 'error',
  'no-use-before-define': ['error', {functions: false, classes: false, variables: false}],
  'no-eval': 'error',
  'no-implied-eval': 'error',
};

export default [
  {
    files: ['background.js', 'badge.js', 'pair.js'],
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'script',
      globals: {...globals.browser, ...globals.serviceworker, ...globals.webextensions},
    },
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules,
  },
  {
    files: ['runner.js'],
    languageOptions: {ecmaVersion: 2017, sourceType: 'script', globals: {...globals.browser}},
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules,
  },
];
