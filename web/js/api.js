// The one road to the JSON API: every view asks through api().
import { showLogin } from './shell.js';
import { csrf } from './state.js';

// Resolves to the parsed answer; rejects with the server's error text, or
// "Respuesta inválida del servidor" / "Error de solicitud" when it has none.
// A 401 on any path but login shows the login screen first.
export async function api(path, method = 'GET', body) {
  const options = { method, credentials: 'same-origin', headers: {} };
  if (method !== 'GET') {
    options.headers['Content-Type'] = 'application/json';
    options.headers['X-CSRF-Token'] = csrf;
    if (body !== undefined) options.body = JSON.stringify(body);
  }
  const response = await fetch('/api/' + path, options);
  let data;
  try {
    data = await response.json();
  } catch {
    throw new Error('Respuesta inválida del servidor');
  }
  if (!response.ok) {
    if (response.status === 401 && path !== 'login') showLogin();
    throw new Error((data && typeof data.error === 'string' && data.error) || 'Error de solicitud');
  }
  return data;
}
