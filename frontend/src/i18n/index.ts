import i18n from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './locales/en.json';
import enWorkflowsAiMarket from './workflows-ai-market/en.json';
import { KEYS } from '../storage';
import { setServerLanguage } from '../api/system';

export const LANGUAGES: { code: string; name: string }[] = [
  { code: 'en', name: 'English' },
  { code: 'zh', name: '中文' },
  { code: 'ar', name: 'العربية' },
  { code: 'de', name: 'Deutsch' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'hi', name: 'हिन्दी' },
  { code: 'id', name: 'Bahasa Indonesia' },
  { code: 'it', name: 'Italiano' },
  { code: 'ja', name: '日本語' },
  { code: 'ko', name: '한국어' },
  { code: 'nl', name: 'Nederlands' },
  { code: 'pl', name: 'Polski' },
  { code: 'pt', name: 'Português' },
  { code: 'ru', name: 'Русский' },
  { code: 'th', name: 'ไทย' },
  { code: 'tr', name: 'Türkçe' },
  { code: 'vi', name: 'Tiếng Việt' },
];

type Texts = { default: Record<string, unknown> };
const localeLoaders = import.meta.glob<Texts>('./locales/*.json');
// Texts of the workflow, AI, market and requirement pages live in a set of their own.
const workflowsAiMarketLoaders = import.meta.glob<Texts>('./workflows-ai-market/*.json');

export async function loadLanguage(code: string) {
  if (!i18n.hasResourceBundle(code, 'translation')) {
    const loadLocale = localeLoaders[`./locales/${code}.json`];
    if (!loadLocale) return;
    i18n.addResourceBundle(code, 'translation', (await loadLocale()).default, true, true);
    const loadWorkflowsAiMarket = workflowsAiMarketLoaders[`./workflows-ai-market/${code}.json`];
    if (loadWorkflowsAiMarket)
      i18n.addResourceBundle(code, 'translation', (await loadWorkflowsAiMarket()).default, true, true);
  }
  await i18n.changeLanguage(code);
  document.documentElement.lang = code;
  document.documentElement.dir = code === 'ar' ? 'rtl' : 'ltr';
}

// The user's choice: kept for the next start and told to the program.
export async function changeLanguage(code: string) {
  localStorage.setItem(KEYS.language, code);
  await loadLanguage(code);
  setServerLanguage(code).catch(() => undefined);
}

// The program starts in English each time: a page that loads tells it the
// language it shows before asking it for any text.
export async function startLanguage() {
  const code = savedLanguage();
  await Promise.all([loadLanguage(code), setServerLanguage(code).catch(() => undefined)]);
}

// A number as the page's language groups it ("1.000" in German), in the
// digits the rest of the page shows.
export function showNumber(n: number, code = i18n.language): string {
  return new Intl.NumberFormat(`${code || 'en'}-u-nu-latn`).format(n);
}

export function savedLanguage(): string {
  const saved = localStorage.getItem(KEYS.language);
  if (saved && LANGUAGES.some((l) => l.code === saved)) return saved;
  const nav = (navigator.language || 'en').split('-')[0].toLowerCase();
  return LANGUAGES.some((l) => l.code === nav) ? nav : 'en';
}

i18n.use(initReactI18next).init({
  resources: { en: { translation: en } },
  lng: 'en',
  fallbackLng: 'en',
  interpolation: {
    escapeValue: false,
    // Every text's count is a number of things: it reads as the language writes numbers.
    alwaysFormat: true,
    format: (value, _format, lng, options) =>
      options?.interpolationkey === 'count' && typeof value === 'number' ? showNumber(value, lng) : value,
  },
});

i18n.addResourceBundle('en', 'translation', enWorkflowsAiMarket, true, true);

export default i18n;
