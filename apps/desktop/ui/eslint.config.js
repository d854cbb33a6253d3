// The front end's lint: the rules of hooks, one guard for JSON objects instead of copies of it,
// and the settings store as the front end's only way to the web view's local storage.
import reactHooks from 'eslint-plugin-react-hooks';
import tseslint from 'typescript-eslint';

const OBJECT_GUARD =
  "LogicalExpression:has(BinaryExpression[left.operator='typeof'][right.value='object'])" +
  ":has(UnaryExpression[operator='!'] > CallExpression[callee.object.name='Array'][callee.property.name='isArray'])";

export default [
  { ignores: ['dist/**', 'node_modules/**', 'test-results/**'] },
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: { parser: tseslint.parser },
    plugins: { 'react-hooks': reactHooks },
    linterOptions: { reportUnusedDisableDirectives: 'error' },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'no-restricted-syntax': ['error', { selector: OBJECT_GUARD, message: 'Use isObject from src/shared/isObject.ts.' }],
    },
  },
  { files: ['src/shared/isObject.ts'], rules: { 'no-restricted-syntax': 'off' } },
  {
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/shared/localSettings.ts'],
    rules: {
      'no-restricted-globals': ['error', { name: 'localStorage', message: 'Read and write settings through src/shared/localSettings.ts.' }],
      'no-restricted-properties': ['error', { object: 'window', property: 'localStorage', message: 'Read and write settings through src/shared/localSettings.ts.' }],
    },
  },
];
