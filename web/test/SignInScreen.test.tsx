import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import en from '../../locales/en.json';
import es from '../../locales/es.json';
import { type DesktopStatus, SignInScreen } from '../src/SignInScreen';
import { FakeBridge } from './fakeBridge';

type Phase = DesktopStatus['phase'];

const status = (phase: Phase, extra: Partial<DesktopStatus> = {}): DesktopStatus => ({
  phase,
  agent: null,
  locale: null,
  ...extra,
});

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  document.documentElement.removeAttribute('lang');
});

afterEach(cleanup);

function mount(languages = 'es-ES,es;q=0.9') {
  return render(<SignInScreen bridge={bridge} languages={languages} />);
}

/** Lets pending promise callbacks and the re-render they cause run. */
async function settle(step?: () => void) {
  await act(async () => {
    step?.();
    await Promise.resolve();
  });
}

async function mountWith(initial: DesktopStatus, languages?: string) {
  const view = mount(languages);
  await settle(() => {
    bridge.acceptSubscription();
    bridge.last('desktop_status').answer.resolve(initial);
  });
  return view;
}

const loginButton = () => document.querySelector<HTMLButtonElement>('button.login')!;
const cancelButton = () => document.querySelector<HTMLButtonElement>('button.cancel');
const selector = () => screen.getByRole('combobox') as HTMLSelectElement;
const feedback = () => document.querySelector<HTMLParagraphElement>('p.feedback');

describe('mount', () => {
  it('subscribes to the status event before it asks for the status', () => {
    mount();
    expect(bridge.log).toEqual(['listen:desktop-status', 'desktop_status']);
    expect(bridge.calls[0]!.args).toEqual({});
  });

  it('sets the negotiated language on the html element at once', async () => {
    mount('en-US,es;q=0.5');
    await settle();
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(en['desktop.title']);
  });

  it('shows "failed" with the agent not detected when the status query fails', async () => {
    mount();
    await settle(() => bridge.last('desktop_status').answer.reject('DESKTOP_LOCAL_UI_REQUIRED'));
    expect(feedback()!.textContent).toBe(es['desktop.failed']);
    expect(feedback()!.getAttribute('role')).toBe('alert');
    expect(loginButton().textContent).toBe(es['desktop.retry']);
    expect(loginButton().disabled).toBe(false);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(es['desktop.agent_offline']);
    expect(document.body.textContent).not.toContain('DESKTOP_LOCAL_UI_REQUIRED');
  });

  it('keeps working from the query when the subscription is refused', async () => {
    mount();
    await settle(() => {
      bridge.subscription.reject('not allowed');
      bridge.last('desktop_status').answer.resolve(status('expired'));
    });
    expect(feedback()!.textContent).toBe(es['desktop.expired']);
  });
});

describe('what each phase shows', () => {
  const busy: Phase[] = ['waiting', 'verifying', 'loading'];
  const ended: Phase[] = ['failed', 'timeout', 'expired', 'cancelled', 'not_authorized'];

  it('idle: no feedback line, the sign-in text, no cancel, selector enabled', async () => {
    await mountWith(status('idle'));
    expect(feedback()).toBeNull();
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(loginButton().textContent).toBe(es['desktop.sign_in']);
    expect(loginButton().disabled).toBe(false);
    expect(cancelButton()).toBeNull();
    expect(selector().disabled).toBe(false);
  });

  it.each(busy)('%s: spinning status line, retry disabled, cancel shown, selector disabled', async (phase) => {
    await mountWith(status(phase));
    const line = screen.getByRole('status');
    expect(line).toBe(feedback());
    expect(line.className).toBe('feedback');
    expect(line.textContent).toBe((es as Record<string, string>)[`desktop.${phase}`]);
    const spinner = line.querySelector('svg')!;
    expect(spinner.getAttribute('class')).toBe('spin');
    expect(spinner.getAttribute('width')).toBe('17');
    expect(loginButton().textContent).toBe(es['desktop.retry']);
    expect(loginButton().disabled).toBe(true);
    expect(cancelButton()!.textContent).toBe(es['desktop.cancel']);
    expect(selector().disabled).toBe(true);
  });

  it.each(ended)('%s: error alert without spinner, retry enabled, no cancel', async (phase) => {
    await mountWith(status(phase));
    const line = screen.getByRole('alert');
    expect(line.className).toBe('feedback error');
    expect(line.textContent).toBe((es as Record<string, string>)[`desktop.${phase}`]);
    expect(line.querySelector('svg')).toBeNull();
    expect(loginButton().textContent).toBe(es['desktop.retry']);
    expect(loginButton().disabled).toBe(false);
    expect(cancelButton()).toBeNull();
    expect(selector().disabled).toBe(false);
  });

  it.each([
    [{ online: true }, en['desktop.agent_online'], true],
    [{ online: false }, en['desktop.agent_offline'], false],
    [null, en['desktop.agent_offline'], false],
  ])('agent %j: heading %j', async (agent, heading, withIcon) => {
    await mountWith(status('idle', { agent, locale: 'en' }));
    const h2 = screen.getByRole('heading', { level: 2 });
    expect(h2.textContent).toBe(heading);
    expect(h2.querySelector('svg') !== null).toBe(withIcon);
  });
});

describe('status updates', () => {
  it('an event replaces the whole status', async () => {
    await mountWith(status('waiting', { agent: { online: true } }));
    await settle(() => bridge.emit('desktop-status', status('idle')));
    expect(feedback()).toBeNull();
    expect(cancelButton()).toBeNull();
    expect(loginButton().textContent).toBe(es['desktop.sign_in']);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(es['desktop.agent_offline']);
  });

  it('the status answer that arrives after an event wins', async () => {
    mount();
    await settle(() => {
      bridge.acceptSubscription();
      bridge.emit('desktop-status', status('verifying'));
    });
    expect(feedback()!.textContent).toBe(es['desktop.verifying']);
    await settle(() => bridge.last('desktop_status').answer.resolve(status('timeout')));
    expect(feedback()!.textContent).toBe(es['desktop.timeout']);
  });

  it('an event that arrives after the answer wins', async () => {
    await mountWith(status('timeout'));
    await settle(() => bridge.emit('desktop-status', status('loading')));
    expect(feedback()!.textContent).toBe(es['desktop.loading']);
  });

  it('the locale of an event switches every text and the html lang, not the explicit flag', async () => {
    await mountWith(status('idle'));
    expect(document.documentElement.getAttribute('lang')).toBe('es');
    await settle(() => bridge.emit('desktop-status', status('idle', { locale: 'en' })));
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe(en['desktop.title']);
    expect(loginButton().textContent).toBe(en['desktop.sign_in']);
    expect(selector().value).toBe('en');
    await settle(() => fireEvent.click(loginButton()));
    expect(bridge.last('begin_login').args).toEqual({ locale: 'en', explicitLanguage: false });
  });

  it.each([null, '', undefined])('a status with locale %j keeps the language', async (locale) => {
    await mountWith(status('idle', { locale: 'en' }), 'es');
    await settle(() => bridge.emit('desktop-status', { phase: 'failed', agent: null, locale }));
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(feedback()!.textContent).toBe(en['desktop.failed']);
  });

  it('after a reset the status language beats the preferred languages', async () => {
    await mountWith(status('idle', { locale: 'es' }), 'en-US,en');
    expect(document.documentElement.getAttribute('lang')).toBe('es');
    expect(selector().value).toBe('es');
  });

  it('at first start, with no language in the status, the negotiated one stays', async () => {
    await mountWith(status('idle'), 'en-US,en');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
  });
});

describe('actions', () => {
  it('sign-in goes to "waiting" at once and sends the language and flag', async () => {
    await mountWith(status('idle', { agent: { online: true } }));
    await settle(() => fireEvent.click(loginButton()));
    expect(screen.getByRole('status').textContent).toBe(es['desktop.waiting']);
    expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(es['desktop.agent_online']);
    expect(bridge.last('begin_login').args).toEqual({ locale: 'es', explicitLanguage: false });
    // A success answer changes nothing; the phases come with the event.
    await settle(() => bridge.last('begin_login').answer.resolve(null));
    expect(screen.getByRole('status').textContent).toBe(es['desktop.waiting']);
  });

  it.each(['DESKTOP_LOGIN_PENDING', 'DESKTOP_INVALID_LOCALE', new Error('bridge gone')])(
    'a begin_login failure (%s) shows "failed" without the code, agent unchanged',
    async (reason) => {
      await mountWith(status('idle', { agent: { online: true } }));
      await settle(() => fireEvent.click(loginButton()));
      await settle(() => bridge.last('begin_login').answer.reject(reason));
      expect(screen.getByRole('alert').textContent).toBe(es['desktop.failed']);
      expect(document.body.textContent).not.toContain(String(reason));
      expect(screen.getByRole('heading', { level: 2 }).textContent).toBe(es['desktop.agent_online']);
    },
  );

  it('retry after a failure sends begin_login again with the chosen language and flag', async () => {
    await mountWith(status('failed'));
    await settle(() => fireEvent.change(selector(), { target: { value: 'en' } }));
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(bridge.calls.filter((call) => call.command === 'begin_login')).toHaveLength(0);
    await settle(() => fireEvent.click(loginButton()));
    expect(bridge.last('begin_login').args).toEqual({ locale: 'en', explicitLanguage: true });
  });

  it('a busy sign-in button cannot be pressed', async () => {
    await mountWith(status('verifying'));
    await settle(() => fireEvent.click(loginButton()));
    expect(bridge.calls.filter((call) => call.command === 'begin_login')).toHaveLength(0);
  });

  it('cancel calls cancel_login and changes nothing itself, even when it fails', async () => {
    await mountWith(status('waiting'));
    await settle(() => fireEvent.click(cancelButton()!));
    expect(bridge.last('cancel_login').args).toEqual({});
    await settle(() => bridge.last('cancel_login').answer.reject('DESKTOP_LOCAL_UI_REQUIRED'));
    expect(screen.getByRole('status').textContent).toBe(es['desktop.waiting']);
    await settle(() => bridge.emit('desktop-status', status('cancelled')));
    expect(screen.getByRole('alert').textContent).toBe(es['desktop.cancelled']);
  });
});

describe('teardown', () => {
  it('ignores late answers and events and ends the subscription', async () => {
    const view = mount();
    await settle(() => bridge.acceptSubscription());
    await settle(() => view.unmount());
    expect(bridge.unsubscribed).toBe(1);
    document.documentElement.removeAttribute('lang');
    await settle(() => {
      bridge.last('desktop_status').answer.resolve(status('loading', { locale: 'en' }));
      bridge.emit('desktop-status', status('expired', { locale: 'en' }));
    });
    expect(document.documentElement.hasAttribute('lang')).toBe(false);
  });

  it('ends a subscription answered only after teardown', async () => {
    const view = mount();
    await settle(() => view.unmount());
    expect(bridge.unsubscribed).toBe(0);
    await settle(() => bridge.acceptSubscription());
    expect(bridge.unsubscribed).toBe(1);
  });
});
