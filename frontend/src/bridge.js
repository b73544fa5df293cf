// The page's access to the host: operations called by name, events subscribed by name.
// The desktop shell provides window.quobex; without it (a plain browser) calls reject.

function host() {
  return typeof window !== 'undefined' ? window.quobex : undefined;
}

// Calls a host operation; resolves with its result (undefined when it has none) and rejects with
// an Error carrying the host's error text.
export function call(name, ...args) {
  const bridge = host();
  if (!bridge) return Promise.reject(new Error('the host bridge is not available'));
  return bridge.call(name, ...args);
}

// Subscribes to a named event; gives a function that ends the subscription.
export function on(name, callback) {
  const bridge = host();
  if (!bridge) return () => {};
  return bridge.on(name, callback);
}

// The text to show for a failed call.
export function errorText(error) {
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  return String(error);
}
