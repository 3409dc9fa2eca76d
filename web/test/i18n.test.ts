import { describe, expect, it } from 'vitest';
import en from '../../locales/en.json';
import es from '../../locales/es.json';
import { createTranslator } from '../src/i18n';

describe('the catalogs', () => {
  it('hold the same 28 keys in the same order', () => {
    expect(Object.keys(es)).toHaveLength(28);
    expect(Object.keys(en)).toEqual(Object.keys(es));
  });
});

describe('createTranslator', () => {
  const translate = createTranslator({
    es: { both: 'ambos', onlyEs: 'solo es', emptyEn: 'vacío en inglés', 'a.b': 'punto', raw: '<b>{{x}}</b>' },
    en: { both: 'both', emptyEn: '' },
  });

  it.each([
    ['en', 'both', 'both'],
    ['es', 'both', 'ambos'],
    ['en', 'onlyEs', 'solo es'],
    ['en', 'emptyEn', 'vacío en inglés'],
    ['en', 'missing.key', 'missing.key'],
    ['es', 'missing', 'missing'],
    // The dot belongs to the key; it is no nesting.
    ['en', 'a.b', 'punto'],
    // Texts come back as they stand.
    ['es', 'raw', '<b>{{x}}</b>'],
    // A code outside the supported ones reads as Spanish.
    ['fr', 'both', 'ambos'],
  ])('(%s, %s) gives %j', (language, key, expected) => {
    expect(translate(language, key)).toBe(expected);
  });

  it('reads the shipped catalogs with their flat keys', () => {
    const shipped = createTranslator({ es, en });
    expect(shipped('en', 'desktop.expired')).toBe(
      'Your session has ended. Sign in again to continue.',
    );
    expect(shipped('es', 'desktop.waiting')).toBe('Esperando a que completes el acceso…');
    expect(shipped('en', 'expired')).toBe('expired');
  });
});
