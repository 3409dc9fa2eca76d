// The screen's only way to the process: the window shell's command bridge.
//
// The shell injects, into local pages only, a non-enumerable `window.__corvinostria`
// carrying its per-start key. This module is the one place that knows its shape, so a
// change on the shell's side is adapted here and nowhere else.

export type Unlisten = () => void;

export interface Bridge {
  /** Calls a command with its named arguments; rejects with the command's error code. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event; resolves with the operation that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

interface InjectedBridge {
  invoke(command: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

const BRIDGE_MISSING = 'DESKTOP_BRIDGE_UNAVAILABLE';

function injected(): InjectedBridge | undefined {
  const candidate = (window as unknown as { __corvinostria?: Partial<InjectedBridge> })
    .__corvinostria;
  if (
    candidate &&
    typeof candidate.invoke === 'function' &&
    typeof candidate.listen === 'function'
  ) {
    return candidate as InjectedBridge;
  }
  return undefined;
}

export const desktopBridge: Bridge = {
  async invoke(command, args) {
    const bridge = injected();
    if (!bridge) throw BRIDGE_MISSING;
    return bridge.invoke(command, args);
  },
  async listen(event, handler) {
    const bridge = injected();
    if (!bridge) throw BRIDGE_MISSING;
    const unlisten = await bridge.listen(event, handler);
    if (typeof unlisten !== 'function') throw BRIDGE_MISSING;
    return unlisten;
  },
};
