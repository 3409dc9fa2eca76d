export interface SupportedLanguage {
  code: LanguageCode;
  nativeName: string;
}

export type LanguageCode = 'es' | 'en';

// Order matters: it is the order of the selector's options.
export const supportedLanguages: readonly SupportedLanguage[] = [
  { code: 'es', nativeName: 'Español' },
  { code: 'en', nativeName: 'English' },
];

const DEFAULT_LANGUAGE: LanguageCode = 'es';

function isSupported(code: string): code is LanguageCode {
  return supportedLanguages.some((language) => language.code === code);
}

/** The supported language code a tag such as "en-US" or " ES_mx " names, if any. */
export function normalizeLocale(text?: string | null): LanguageCode | undefined {
  if (!text) return undefined;
  const candidate = text.trim().toLowerCase().split(/[-_]/, 1)[0] ?? '';
  return isSupported(candidate) ? candidate : undefined;
}

const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)$/;

function weightOf(parameters: string[]): number {
  for (const raw of parameters) {
    const parameter = raw.trim();
    // Only a lower-case "q=" is a weight; anything else is some other parameter.
    if (parameter.startsWith('q=')) {
      const number = parameter.slice(2).trim();
      if (number === '') return 0;
      // Decimal notation only: no hex, no "Infinity".
      return DECIMAL.test(number) ? Number(number) : Number.NaN;
    }
  }
  return 1;
}

/** Picks the screen's language from an Accept-Language style list; Spanish when none fits. */
export function negotiateLocale(text?: string | null): LanguageCode {
  const candidates = (text ?? '')
    .split(',')
    .map((item, position) => {
      const [range = '', ...parameters] = item.trim().split(';');
      return { code: normalizeLocale(range), weight: weightOf(parameters), position };
    })
    .filter(
      (item): item is { code: LanguageCode; weight: number; position: number } =>
        item.code !== undefined &&
        Number.isFinite(item.weight) &&
        item.weight > 0 &&
        item.weight <= 1,
    );
  candidates.sort((a, b) => b.weight - a.weight || a.position - b.position);
  return candidates[0]?.code ?? DEFAULT_LANGUAGE;
}
