import { render } from 'preact';
import { SignInScreen } from './SignInScreen';
import './styles.css';

const root = document.getElementById('root');
if (root) render(<SignInScreen />, root);
