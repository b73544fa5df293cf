// The page's access to the host: operations called by name, events subscribed by name, through
// the global the shell defines (window.quobex). Without it (a plain browser) calls reject.

function host() {
  return typeof window !== 'undefined' ? window.quobex : undefined;
}

// Calls a host operation; resolves with its result (undefined when it has none) and rejects with
// an Error carrying the host's error text.
export function call(name, ...args) {
  const bridge = host();
  if (!bridge) return Promise.reject(new Error('the host bridge is not available'));
  try {
    return Promise.resolve(bridge.call(name, ...args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// Subscribes to a named event; gives a function that ends the subscription.
export function on(name, callback) {
  const bridge = host();
  if (!bridge) return () => {};
  return bridge.on(name, callback);
}

// The text to show for a failed call: its message when it carries one, else the rejection.
export function errorText(error) {
  if (error && typeof error.message === 'string' && error.message !== '') return error.message;
  return String(error);
}
