// The screen's only way to the process: the window shell's command bridge.
//
// The shell injects, into local pages only, a bridge object carrying its per-start key
// (`invoke(command, args)` and `listen(event, handler)`). This module is the one place that
// knows its name and shape, so a change on the shell's side is adapted here and nowhere else.

export type Unlisten = () => void;

export interface Bridge {
  /** Calls a command with its named arguments; rejects with the command's error code. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to an event; resolves with the operation that ends the subscription. */
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

interface InjectedBridge {
  invoke(command: string, args: object): Promise<unknown>;
  listen(
    event: string,
    handler: (payload: unknown) => void,
  ): (() => unknown) | Promise<() => unknown>;
}

// The global under which the shell's script puts the bridge.
const BRIDGE_NAME = 'corvinostriaBridge';

const BRIDGE_MISSING = 'DESKTOP_BRIDGE_UNAVAILABLE';

function injected(): InjectedBridge | undefined {
  const scope = window as unknown as Record<string, Partial<InjectedBridge> | undefined>;
  const candidate = scope[BRIDGE_NAME];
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
    // Ending a subscription may itself answer asynchronously; its outcome changes nothing.
    return () => {
      try {
        Promise.resolve(unlisten()).catch(() => {});
      } catch {
        // Nothing to do: the page is going away or the subscription is already gone.
      }
    };
  },
};
