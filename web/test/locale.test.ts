import { describe, expect, it } from 'vitest';
import { negotiateLocale, normalizeLocale, supportedLanguages } from '../src/locale';

describe('supportedLanguages', () => {
  it('lists Spanish then English with their native names', () => {
    expect(supportedLanguages).toEqual([
      { code: 'es', nativeName: 'Español' },
      { code: 'en', nativeName: 'English' },
    ]);
  });
});

describe('normalizeLocale', () => {
  it.each([
    ['ES-mx', 'es'],
    ['  en_GB  ', 'en'],
    ['es-', 'es'],
    ['EN', 'en'],
    ['english', undefined],
    ['e', undefined],
    ['', undefined],
    ['   ', undefined],
    ['fr-FR', undefined],
    [undefined, undefined],
    [null, undefined],
  ])('%j gives %j', (input, expected) => {
    expect(normalizeLocale(input)).toBe(expected);
  });
});

describe('negotiateLocale', () => {
  it.each([
    ['en-US,es;q=0.9', 'en'],
    ['fr-FR,en;q=0.5,es;q=0.5', 'en'],
    ['pt-BR,es-419;q=0.9,en;q=0.8', 'es'],
    ['en;q=1.5,es;q=0.2', 'es'],
    ['es;q=,en;q=0.3', 'en'],
    ['en;Q=0.1,es;q=0.9', 'en'],
    ['en;q=0.5;q=1,es;q=0.9', 'es'],
    ['  en-GB  ;  q=0.7  ,  es  ;  q=0.8  ', 'es'],
    ['de-DE,de', 'es'],
    ['', 'es'],
    [undefined, 'es'],
    // Weights that do not read as a number in (0, 1] drop their item.
    ['en;q=abc,es;q=0.1', 'es'],
    ['en;q=0x1,es;q=0.1', 'es'],
    ['en;q=0,es;q=0.1', 'es'],
    // Zero weight means "not acceptable": with no other supported item, the default.
    ['en;q=0', 'es'],
    ['fr-FR,en;q=0.000', 'es'],
    ['en;q=0.001', 'en'],
    ['en;q=1.001,es;q=0.1', 'es'],
    ['en;q=-1,es;q=0.1', 'es'],
    ['en;level=1,es;q=0.9', 'en'],
    ['es;q=0.2,en;q=1', 'en'],
  ])('%j gives %s', (input, expected) => {
    expect(negotiateLocale(input)).toBe(expected);
  });
});
