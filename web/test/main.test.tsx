import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

interface Deferred {
  promise: Promise<unknown>;
  resolve(): void;
  reject(reason: unknown): void;
}

function deferred(): Deferred {
  let resolve!: () => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<unknown>((res, rej) => {
    resolve = () => res(undefined);
    reject = rej;
  });
  return { promise, resolve, reject };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('the page script', () => {
  let font: Deferred;
  let mark: Deferred;
  let fontsAsked: string[];
  let marksAsked: string[];

  beforeEach(() => {
    vi.resetModules();
    document.body.innerHTML = '<div id="root"></div>';
    font = deferred();
    mark = deferred();
    fontsAsked = [];
    marksAsked = [];
    Object.defineProperty(document, 'fonts', {
      configurable: true,
      value: {
        load: (descriptor: string) => {
          fontsAsked.push(descriptor);
          return font.promise;
        },
      },
    });
    vi.spyOn(HTMLImageElement.prototype, 'decode').mockImplementation(function (
      this: HTMLImageElement,
    ) {
      marksAsked.push(this.getAttribute('src') ?? '');
      return mark.promise as Promise<void>;
    });
  });

  afterEach(() => {
    vi.restoreAllMocks();
    delete (document as { fonts?: unknown }).fonts;
    document.body.innerHTML = '';
  });

  const rendered = () => document.querySelector('#root main.desktop-shell') !== null;

  it('renders the screen only once its font and brand mark are ready', async () => {
    await import('../src/main');
    expect(fontsAsked).toEqual(['1em Geist']);
    expect(marksAsked).toEqual(['/brand/corvinostria-mark-v3.svg']);
    font.resolve();
    await settle();
    expect(rendered()).toBe(false);
    mark.resolve();
    await settle();
    expect(rendered()).toBe(true);
  });

  it.each([
    ['the font', () => (font.reject(new Error('font')), mark.resolve())],
    ['the brand mark', () => (font.resolve(), mark.reject(new Error('decode')))],
  ])('renders the screen when %s cannot be loaded', async (_name, fail) => {
    await import('../src/main');
    fail();
    await settle();
    expect(rendered()).toBe(true);
  });
});
