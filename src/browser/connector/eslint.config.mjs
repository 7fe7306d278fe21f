// The connector runs as a classic script in any current browser, written in ES2017 with plain
// function expressions, so the parser is held to ES2017: newer syntax fails here, not in a page.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    files: ['connector.js'],
    languageOptions: {
      ecmaVersion: 2017,
      sourceType: 'script',
      globals: {...globals.browser},
    },
    linterOptions: {reportUnusedDisableDirectives: 'error'},
    rules: {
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
    },
  },
];
