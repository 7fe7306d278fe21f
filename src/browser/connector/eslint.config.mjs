// The loader and the connector run as classic scripts in any current browser, written in ES2017
// with plain function expressions, so the parser is held to ES2017: newer syntax fails here, not
// in a page.
import js from '@eslint/js';
import globals from 'globals';

const rules = {
  ...js.configs.recommended.rules,
  // Errors that the page may throw at us are dropped on purpose in a few places.
  'no-empty': ['error', {allowEmptyCatch: true}],
  'no-unused-vars': ['error', {caughtErrors: 'none'}],
  'eqeqeq': 'error',
  'no-implicit-globals': 'error',
  'no-shadow': 'error',
  'no-use-before-define': ['error', {functions: false, variables: true}],
  'strict': ['error', 'function'],
  'no-eval': 'error',
  'no-implied-eval': 'error',
};

export default [
  {
    files: ['connector.js', 'loader-1.js', 'loader-2.js'],
    languageOptions: {
      ecmaVersion: 2017,
      sourceType: 'script',
      // What sha256.js brings in place of the "include sha256.js" line.
      globals: {...globals.browser, macText: 'readonly', sameText: 'readonly',
                randomNonce: 'readonly'},
    },
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules,
  },
  {
    // A piece inlined into the scripts above: its declarations land in their function
    // scope, which also makes them strict, so they are neither globals nor need a 'use strict'.
    files: ['sha256.js'],
    languageOptions: {
      ecmaVersion: 2017,
      sourceType: 'script',
      globals: {...globals.browser},
    },
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules: {...rules, 'strict': 'off', 'no-implicit-globals': 'off'},
  },
];
