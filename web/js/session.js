// Logging in and out: the session check at start-up and after a login, the
// login form and the logout button.
import { api } from './api.js';
import { $ } from './dom.js';
import { navigate, showLogin, showShell } from './shell.js';
import { setCsrf } from './state.js';

// Asks the server for the session: with one, the shell shows the page named
// by the location hash; without, the login screen. Never rejects.
export async function checkSession() {
  try {
    const session = await api('session');
    if (!session || !session.csrf) throw new Error('Sesión vencida');
    setCsrf(session.csrf);
    showShell();
    navigate(location.hash.replace(/^#/, '') || 'dashboard');
  } catch {
    showLogin();
  }
}

async function onLogin(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const button = $('#login-button');
  const error = $('#login-error');
  button.disabled = true;
  try {
    const answer = await api('login', 'POST', {
      username: form.elements.namedItem('username').value,
      password: form.elements.namedItem('password').value,
    });
    setCsrf(answer.csrf);
    form.reset();
    error.textContent = '';
    await checkSession();
  } catch (e) {
    error.textContent = e.message;
  } finally {
    button.disabled = false;
  }
}

export const actions = {
  logout: async () => {
    await api('logout', 'POST', {});
    showLogin();
  },
};

export function initSession() {
  $('#login-form').addEventListener('submit', onLogin);
}
