import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { type Bridge, desktopBridge } from './bridge';
import { catalogs, createTranslator } from './i18n';
import { Icon, icons } from './icons';
import { negotiateLocale, normalizeLocale, supportedLanguages } from './locale';

export type Phase =
  | 'idle'
  | 'waiting'
  | 'verifying'
  | 'loading'
  | 'failed'
  | 'timeout'
  | 'expired'
  | 'cancelled'
  | 'not_authorized';

export interface DesktopStatus {
  phase: Phase;
  agent: { online: boolean } | null;
  locale?: string | null;
}

export const phaseMessages: Record<Exclude<Phase, 'idle'>, string> = {
  waiting: 'desktop.waiting',
  verifying: 'desktop.verifying',
  loading: 'desktop.loading',
  failed: 'desktop.failed',
  timeout: 'desktop.timeout',
  expired: 'desktop.expired',
  cancelled: 'desktop.cancelled',
  not_authorized: 'desktop.not_authorized',
};

const BUSY_PHASES: readonly string[] = ['waiting', 'verifying', 'loading'];

// The brand link leaves the start page; the navigation policy answers it with a reset.
const PRODUCT_SITE = 'https://corvinostria.ai';
export const BRAND_MARK = '/brand/corvinostria-mark-v3.svg';

const INITIAL_STATUS: DesktopStatus = { phase: 'idle', agent: null, locale: null };

const translate = createTranslator(catalogs);

function preferredLanguages(): string {
  return typeof navigator === 'undefined' ? '' : (navigator.languages ?? []).join(',');
}

function isStatus(value: unknown): value is DesktopStatus {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { phase?: unknown }).phase === 'string'
  );
}

export interface SignInScreenProps {
  bridge?: Bridge;
  /** The web view's preferred languages, comma-separated; read from the navigator by default. */
  languages?: string;
}

export function SignInScreen({ bridge = desktopBridge, languages }: SignInScreenProps) {
  const [language, setLanguage] = useState<string>(() =>
    negotiateLocale(languages ?? preferredLanguages()),
  );
  const [explicitLanguage, setExplicitLanguage] = useState(false);
  const [status, setStatus] = useState<DesktopStatus>(INITIAL_STATUS);
  const active = useRef(false);

  useEffect(() => {
    active.current = true;
    let unlisten: (() => void) | undefined;

    // Events and the query's answer each replace the whole status: the last to arrive wins.
    const apply = (next: unknown) => {
      if (!active.current || !isStatus(next)) return;
      setStatus(next);
      if (typeof next.locale === 'string' && next.locale !== '') setLanguage(next.locale);
    };

    // Subscribe before asking, so no change between the answer and the subscription is lost.
    bridge.listen('desktop-status', apply).then(
      (stop) => {
        if (active.current) unlisten = stop;
        else stop();
      },
      () => {
        // Without the event the screen still works from its own actions and the query.
      },
    );
    bridge.invoke('desktop_status', {}).then(apply, () => {
      if (active.current) setStatus({ phase: 'failed', agent: null, locale: null });
    });

    return () => {
      active.current = false;
      unlisten?.();
    };
  }, [bridge]);

  // Before the frame is painted, so the first frame already carries the language.
  useLayoutEffect(() => {
    document.documentElement.setAttribute('lang', language);
  }, [language]);

  const t = (key: string) => translate(language, key);
  const busy = BUSY_PHASES.includes(status.phase);
  const message = status.phase === 'idle' ? undefined : phaseMessages[status.phase];

  const signIn = () => {
    setStatus((current) => ({ ...current, phase: 'waiting' }));
    bridge.invoke('begin_login', { locale: language, explicitLanguage }).then(
      // The following phases come with the event.
      () => {},
      () => {
        if (active.current) setStatus((current) => ({ ...current, phase: 'failed' }));
      },
    );
  };

  const cancel = () => {
    // "cancelled" arrives with the event; a failure here changes nothing.
    bridge.invoke('cancel_login', {}).catch(() => {});
  };

  const chooseLanguage = (code: string) => {
    setLanguage(normalizeLocale(code) ?? 'es');
    setExplicitLanguage(true);
  };

  const online = status.agent?.online === true;

  return (
    <main class="desktop-shell">
      <header>
        <a class="brand" href={PRODUCT_SITE}>
          <img src={BRAND_MARK} alt="" />
          <span>corvinostrIA</span>
        </a>
        <span class="preview">{t('desktop.poc')}</span>
        <label class="language">
          <Icon node={icons.Languages} size={16} />
          <select
            aria-label={t('desktop.language')}
            value={language}
            disabled={busy}
            onChange={(event) => chooseLanguage((event.currentTarget as HTMLSelectElement).value)}
          >
            {supportedLanguages.map((option) => (
              <option key={option.code} value={option.code}>
                {option.nativeName}
              </option>
            ))}
          </select>
          <Icon node={icons.ChevronDown} size={13} />
        </label>
      </header>
      <section class="connection">
        <div class="connection-copy">
          <p class="eyebrow">{t('desktop.tagline')}</p>
          <div class="emblem">
            <img src={BRAND_MARK} alt="" />
          </div>
          <h1>{t('desktop.title')}</h1>
          <p class="intro">{t('desktop.intro')}</p>
          <div class="auth-card">
            <div class="auth-label">
              <Icon node={icons.ShieldCheck} size={19} />
              <span>{t('desktop.auth_provider')}</span>
              <Icon node={icons.LockKeyhole} size={15} />
            </div>
            {message && (
              <p class={busy ? 'feedback' : 'feedback error'} role={busy ? 'status' : 'alert'}>
                {busy && <Icon node={icons.LoaderCircle} size={17} class="spin" />}
                {t(message)}
              </p>
            )}
            <button type="button" class="login" disabled={busy} onClick={signIn}>
              <span>{t(status.phase === 'idle' ? 'desktop.sign_in' : 'desktop.retry')}</span>
              <Icon node={icons.ArrowUpRight} size={19} />
            </button>
            {busy && (
              <button type="button" class="cancel" onClick={cancel}>
                <Icon node={icons.X} size={15} />
                {t('desktop.cancel')}
              </button>
            )}
            <p class="browser-notice">{t('desktop.browser_notice')}</p>
          </div>
          <p class="session-hint">
            <Icon node={icons.Monitor} size={15} />
            {t('desktop.session_hint')}
          </p>
        </div>
        <aside class="engine-card">
          <div class="engine-icon">
            <Icon node={icons.Cpu} size={34} strokeWidth={1.3} />
          </div>
          <p class="eyebrow">{t('desktop.agent_title')}</p>
          <h2>
            {online && <Icon node={icons.CircleCheck} size={20} />}
            {t(online ? 'desktop.agent_online' : 'desktop.agent_offline')}
          </h2>
          <p>{t('desktop.agent_hint')}</p>
          <div class="engine-lines" aria-hidden="true">
            <i />
            <i />
            <i />
            <i />
            <i />
          </div>
        </aside>
      </section>
    </main>
  );
}
