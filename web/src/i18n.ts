import i18next from 'i18next';
import en from '../../locales/en.json';
import es from '../../locales/es.json';
import { supportedLanguages } from './locale';

export type Catalog = Record<string, string>;
export type Translator = (language: string, key: string) => string;

export const catalogs: { es: Catalog; en: Catalog } = { es, en };

const FALLBACK_LANGUAGE = 'es';

/**
 * One lookup per language, each falling back to Spanish and then to the key itself.
 * Everything is loaded synchronously so the first render already has its texts.
 */
export function createTranslator(sources: { es: Catalog; en: Catalog }): Translator {
  const instance = i18next.createInstance();
  void instance.init({
    initAsync: false,
    resources: {
      es: { translation: sources.es },
      en: { translation: sources.en },
    },
    lng: FALLBACK_LANGUAGE,
    fallbackLng: FALLBACK_LANGUAGE,
    supportedLngs: supportedLanguages.map((language) => language.code),
    // The dot is part of each key, not a level of nesting; no key names a namespace.
    keySeparator: false,
    nsSeparator: false,
    // An empty text counts as missing, so the Spanish one shows instead.
    returnEmptyString: false,
    returnNull: false,
    interpolation: { escapeValue: false },
    showSupportNotice: false,
  } as Parameters<typeof instance.init>[0]);

  const lookups = new Map(
    supportedLanguages.map((language) => [language.code, instance.getFixedT(language.code)]),
  );
  const fallback = lookups.get(FALLBACK_LANGUAGE)!;
  return (language, key) => {
    const lookup = lookups.get(language as never) ?? fallback;
    // Catalog texts hold no placeholders; nothing is substituted or escaped.
    return lookup(key, { skipInterpolation: true }) as string;
  };
}
