// What several modules read: the session's CSRF token and the channel list
// last loaded. Everything else the panel remembers belongs to the one module
// that uses it. Importers see these bindings live but change them only
// through the setters.

// Empty while logged out.
export let csrf = '';

export function setCsrf(token) {
  csrf = token;
}

// The channels of the last dashboard or channel-list load; the sidebar counter
// stays empty until the first load.
export let channels = [];
export let channelsLoaded = false;

export function setChannels(list) {
  channels = Array.isArray(list) ? list : [];
  channelsLoaded = true;
}

export function findChannel(id) {
  return channels.find((c) => String(c.id) === String(id)) || null;
}
