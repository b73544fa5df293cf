// The fake shell: defines window.quobex exactly as the desktop shell's script does ({call, on},
// frozen, results and payloads passing through JSON text), answers each operation as the test
// says, records every call, and pushes events on demand. Runs in the page before its scripts.
//
// An answer is {value}, {error} (the rejection's text, with an optional {code}), either with {delay} in milliseconds
// (page time), or {hold: true} (settled later by release). A list of answers is used in order,
// its last one repeating. An operation without an answer rejects as the host does.
export function installFakeShell(config) {
  const answers = new Map(Object.entries(config.answers || {}));
  const used = new Map();
  const calls = [];
  const listeners = new Map();
  const held = [];

  const pick = (name) => {
    const answer = answers.get(name);
    if (!Array.isArray(answer)) return answer;
    const n = used.get(name) || 0;
    used.set(name, n + 1);
    return answer[Math.min(n, answer.length - 1)];
  };

  const settle = (name, answer, resolve, reject) => {
    if (!answer) {
      reject(new Error(`operation not available: ${name}`));
    } else if ('error' in answer) {
      // A code, when the test gives one, rides on the rejection as the host's error code.
      const error = new Error(answer.error);
      if ('code' in answer) error.code = answer.code;
      reject(error);
    } else {
      const text = answer.value === undefined ? '' : JSON.stringify(answer.value);
      resolve(text === '' ? undefined : JSON.parse(text));
    }
  };

  function call(name, ...args) {
    const key = String(name);
    return new Promise((resolve, reject) => {
      let encoded;
      try {
        encoded = JSON.stringify(args);
      } catch (e) {
        reject(e instanceof Error ? e : new Error(String(e)));
        return;
      }
      calls.push({ name: key, args: JSON.parse(encoded), at: Date.now() });
      const answer = pick(key);
      if (answer && answer.hold) {
        held.push({ name: key, resolve, reject });
      } else if (answer && answer.delay) {
        setTimeout(() => settle(key, answer, resolve, reject), answer.delay);
      } else {
        settle(key, answer, resolve, reject);
      }
    });
  }

  function on(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('quobex.on needs a function');
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = { callback };
    listeners.get(key).add(entry);
    return () => listeners.get(key).delete(entry);
  }

  function emit(name, payload) {
    const text = payload === undefined ? '' : JSON.stringify(payload);
    const value = text === '' ? undefined : JSON.parse(text);
    for (const entry of [...(listeners.get(name) || [])]) {
      try {
        entry.callback(value);
      } catch (e) {
        console.error(`quobex: listener of ${name} failed`, e);
      }
    }
  }

  const control = {
    calls,
    answer(name, answer) {
      answers.set(name, answer);
      used.delete(name);
    },
    emit,
    // Settles the oldest held call of name with an answer; gives whether there was one.
    release(name, answer) {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) return false;
      const [h] = held.splice(i, 1);
      settle(name, answer, h.resolve, h.reject);
      return true;
    },
  };

  for (const [key, value] of Object.entries(config.storage || {})) {
    try {
      window.localStorage.setItem(key, value);
    } catch {
      // The page's storage may be unavailable; the page then sees nothing stored.
    }
  }

  const fixed = (value) => ({ value, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, 'quobex', fixed(Object.freeze({ call, on })));
  Object.defineProperty(window, '__fakeShell', fixed(control));
}
