import { act, cleanup, render } from '@testing-library/preact';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { SignInScreen } from '../src/SignInScreen';
import { FakeBridge } from './fakeBridge';

afterEach(cleanup);

const KEPT = ['class', 'role', 'aria-hidden', 'aria-label', 'href', 'src', 'alt', 'value', 'disabled'];

/** The element tree as indented lines: tag, the attributes that matter, then its own text. */
function outline(element: Element, depth = 0): string[] {
  const attributes = KEPT.filter((name) => element.hasAttribute(name)).map(
    (name) => `${name}=${JSON.stringify(element.getAttribute(name))}`,
  );
  const tag = element.tagName.toLowerCase();
  if (tag === 'svg') {
    attributes.push(
      `size=${element.getAttribute('width')}x${element.getAttribute('height')}`,
      `stroke=${element.getAttribute('stroke-width')}`,
    );
  }
  const text = [...element.childNodes]
    .filter((node) => node.nodeType === 3 && node.textContent!.trim() !== '')
    .map((node) => JSON.stringify(node.textContent));
  const line = `${'  '.repeat(depth)}${[tag, ...attributes, ...text].join(' ')}`;
  if (tag === 'svg') return [line];
  return [line, ...[...element.children].flatMap((child) => outline(child, depth + 1))];
}

async function renderIn(status: object) {
  const bridge = new FakeBridge();
  const view = render(<SignInScreen bridge={bridge} languages="en" />);
  await act(async () => {
    bridge.acceptSubscription();
    bridge.last('desktop_status').answer.resolve(status);
    await Promise.resolve();
  });
  return outline(view.container.firstElementChild!);
}

describe('the element tree', () => {
  it('while busy, with the agent online', async () => {
    expect(await renderIn({ phase: 'waiting', agent: { online: true }, locale: 'en' })).toEqual([
      'main class="desktop-shell"',
      '  header',
      '    a class="brand" href="https://corvinostria.ai"',
      '      img src="/brand/corvinostria-mark-v3.svg" alt=""',
      '      span "corvinostrIA"',
      '    span class="preview" "Desktop app"',
      '    label class="language"',
      '      svg aria-hidden="true" size=16x16 stroke=2',
      '      select aria-label="Interface language" disabled=""',
      '        option value="es" "Español"',
      '        option value="en" "English"',
      '      svg aria-hidden="true" size=13x13 stroke=2',
      '  section class="connection"',
      '    div class="connection-copy"',
      '      p class="eyebrow" "Your AI studio. On your device."',
      '      div class="emblem"',
      '        img src="/brand/corvinostria-mark-v3.svg" alt=""',
      '      h1 "Connect to your studio"',
      '      p class="intro" "Sign in with your corvinostrIA account. Your devices, models and creations stay right where you left them."',
      '      div class="auth-card"',
      '        div class="auth-label"',
      '          svg aria-hidden="true" size=19x19 stroke=2',
      '          span "Cloudflare Access"',
      '          svg aria-hidden="true" size=15x15 stroke=2',
      '        p class="feedback" role="status" "Waiting for you to complete sign-in…"',
      '          svg class="spin" aria-hidden="true" size=17x17 stroke=2',
      '        button class="login" disabled=""',
      '          span "Try again"',
      '          svg aria-hidden="true" size=19x19 stroke=2',
      '        button class="cancel" "Cancel"',
      '          svg aria-hidden="true" size=15x15 stroke=2',
      '        p class="browser-notice" "Sign-in completes in your usual browser through Cloudflare Access."',
      '      p class="session-hint" "Closing this window does not stop local agent jobs."',
      '        svg aria-hidden="true" size=15x15 stroke=2',
      '    aside class="engine-card"',
      '      div class="engine-icon"',
      '        svg aria-hidden="true" size=34x34 stroke=1.3',
      '      p class="eyebrow" "Local engine"',
      '      h2 "Agent available on this device"',
      '        svg aria-hidden="true" size=20x20 stroke=2',
      '      p "You can use Cloud and linked devices even when this device’s agent is unavailable."',
      '      div class="engine-lines" aria-hidden="true"',
      '        i',
      '        i',
      '        i',
      '        i',
      '        i',
    ]);
  });

  it('draws every icon as a 24-unit stroked line icon', async () => {
    await renderIn({ phase: 'loading', agent: { online: true }, locale: 'es' });
    const svgs = [...document.querySelectorAll('svg')];
    expect(svgs).toHaveLength(10);
    for (const svg of svgs) {
      expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
      expect(svg.getAttribute('fill')).toBe('none');
      expect(svg.getAttribute('stroke')).toBe('currentColor');
      expect(svg.getAttribute('stroke-linecap')).toBe('round');
      expect(svg.getAttribute('stroke-linejoin')).toBe('round');
      expect(svg.children.length).toBeGreaterThan(0);
    }
  });
});

describe('the page', () => {
  const html = readFileSync(join(import.meta.dirname, '..', 'index.html'), 'utf8');

  it('has a bare html element, the head in order and one empty root', () => {
    const heads = [...html.matchAll(/<(meta|title|script)\b[^>]*>/g)].map((m) => m[0]);
    expect(heads).toEqual([
      '<meta charset="UTF-8" />',
      '<meta name="viewport" content="width=device-width,initial-scale=1.0" />',
      '<meta name="color-scheme" content="dark" />',
      '<title>',
      '<script type="module" src="/src/main.tsx">',
    ]);
    expect(html).toMatch(/<html>/);
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    expect(html).not.toMatch(/<style|style=|<link rel="icon"/);
  });
});
