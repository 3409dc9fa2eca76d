import { render } from 'preact';
import { BRAND_MARK, SignInScreen } from './SignInScreen';
import './styles.css';

// The screen's font and brand mark, fetched and decoded before the first render: otherwise the
// first frame shows the screen without its texts and images (the font is asked for only once
// the layout needs it), and the window paints the whole screen a second time when they arrive.
// A load that fails only means the screen renders with what there is.
function assetsReady(): Promise<unknown> {
  const mark = new Image();
  mark.src = BRAND_MARK;
  return Promise.allSettled([document.fonts?.load('1em Geist'), mark.decode()]);
}

const root = document.getElementById('root');
if (root) void assetsReady().then(() => render(<SignInScreen />, root));
