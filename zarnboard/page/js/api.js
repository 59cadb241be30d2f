// The board's JSON API, as scripts use it too.
async function call(method, path, body, type = 'application/json') {
  const options = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    options.body = body;
    options.headers['Content-Type'] = type;
  }
  const response = await fetch(path, options);
  let data = null;
  try {
    data = await response.json();
  } catch {
    data = { error: `the board answered ${response.status} without JSON` };
  }
  return { ok: response.ok, status: response.status, data };
}

export const session = () => call('GET', '/api/session');
export const signIn = (user, password) =>
  call('POST', '/login', new URLSearchParams({ user, password }).toString(),
    'application/x-www-form-urlencoded');
export const signOut = () => call('POST', '/logout');
export const sendCommands = (commands) => call('POST', '/api/commands', JSON.stringify(commands));
export const retireSite = (site) => call('POST', '/api/retire', JSON.stringify({ site }));
export const getJson = (path) => call('GET', path);
