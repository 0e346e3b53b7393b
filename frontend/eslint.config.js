// Lint for the front end: the recommended JavaScript, TypeScript and Vue rules. Formatting is
// Prettier's (`npm run lint` runs both), so the rules that only judge layout are off.
import js from '@eslint/js';
import prettier from 'eslint-config-prettier';
import vue from 'eslint-plugin-vue';
import globals from 'globals';
import tseslint from 'typescript-eslint';

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  ...vue.configs['flat/recommended'],
  {
    files: ['**/*.vue'],
    languageOptions: { parserOptions: { parser: tseslint.parser } },
  },
  {
    languageOptions: {
      ecmaVersion: 2022,
      sourceType: 'module',
      globals: { ...globals.browser, ...globals.node },
    },
    rules: {
      // A leading underscore names a value that is there for its position only (a table's
      // label column, the rest of a destructuring); the compiler checks the other unused names.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', destructuredArrayIgnorePattern: '^_', caughtErrors: 'none' },
      ],
      // The HTML the views show comes from the page's own Markdown renderers, which escape the
      // text they are given and let no markup of it through (see lib/markdown.ts, notesMarkdown.ts).
      'vue/no-v-html': 'off',
    },
  },
  prettier,
);
