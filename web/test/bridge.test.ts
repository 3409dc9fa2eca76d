import { afterEach, describe, expect, it, vi } from 'vitest';
import { desktopBridge } from '../src/bridge';

const scope = window as unknown as Record<string, unknown>;

afterEach(() => {
  delete scope.corvinostriaBridge;
});

describe('desktopBridge', () => {
  it('rejects commands and subscriptions when the shell gave the page no bridge', async () => {
    await expect(desktopBridge.invoke('desktop_status', {})).rejects.toBeDefined();
    await expect(desktopBridge.listen('desktop-status', () => {})).rejects.toBeDefined();
  });

  it(
    'forwards calls, errors, events and the end of a subscription to window.corvinostriaBridge',
    async () => {
      let handler: ((payload: unknown) => void) | undefined;
      const stop = vi.fn(async () => {
        throw 'already gone';
      });
      const injected = {
        invoke: vi.fn(async (command: string) => {
          if (command === 'begin_login') throw 'DESKTOP_LOGIN_PENDING';
          return { phase: 'idle', agent: null, locale: null };
        }),
        listen: vi.fn(async (_event: string, cb: (payload: unknown) => void) => {
          handler = cb;
          return stop;
        }),
      };
      Object.defineProperty(window, 'corvinostriaBridge', {
        value: injected,
        configurable: true,
        enumerable: false,
      });

      await expect(desktopBridge.invoke('desktop_status', {})).resolves.toEqual({
        phase: 'idle',
        agent: null,
        locale: null,
      });
      await expect(
        desktopBridge.invoke('begin_login', { locale: 'es', explicitLanguage: false }),
      ).rejects.toBe('DESKTOP_LOGIN_PENDING');
      expect(injected.invoke).toHaveBeenLastCalledWith('begin_login', {
        locale: 'es',
        explicitLanguage: false,
      });

      const received: unknown[] = [];
      const unlisten = await desktopBridge.listen('desktop-status', (p) => received.push(p));
      expect(injected.listen.mock.calls[0]![0]).toBe('desktop-status');
      handler!({ phase: 'waiting' });
      expect(received).toEqual([{ phase: 'waiting' }]);
      // A failing unsubscribe must not surface as an unhandled rejection.
      unlisten();
      expect(stop).toHaveBeenCalledTimes(1);
    },
  );
});
