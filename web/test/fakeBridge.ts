import type { Bridge, Unlisten } from '../src/bridge';

interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export interface Call {
  command: string;
  args: Record<string, unknown>;
  answer: Deferred<unknown>;
}

/**
 * A stand-in for the window shell's bridge whose answers the test gives by hand, so the
 * order in which answers and events arrive is the test's to choose.
 */
export class FakeBridge implements Bridge {
  /** Everything the screen asked for, in order: "listen:<event>" or the command name. */
  readonly log: string[] = [];
  readonly calls: Call[] = [];
  readonly subscription = deferred<Unlisten>();
  unsubscribed = 0;
  private handlers = new Map<string, (payload: unknown) => void>();

  invoke(command: string, args: Record<string, unknown>): Promise<unknown> {
    const answer = deferred<unknown>();
    this.log.push(command);
    this.calls.push({ command, args, answer });
    return answer.promise;
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    this.log.push(`listen:${event}`);
    this.handlers.set(event, handler);
    return this.subscription.promise;
  }

  /** Answers the subscription; the operation it hands back counts its calls. */
  acceptSubscription(): void {
    this.subscription.resolve(() => {
      this.unsubscribed += 1;
    });
  }

  emit(event: string, payload: unknown): void {
    this.handlers.get(event)?.(payload);
  }

  last(command: string): Call {
    const found = this.calls.filter((call) => call.command === command).at(-1);
    if (!found) throw new Error(`${command} was never called`);
    return found;
  }
}
