// What the page keeps between starts, in its own storage: servers, the chosen server, language,
// speed-test providers, and what happened once already (launch at login switched on).

const PREFIX = 'qorb.';

const storage = () => globalThis.localStorage;

export function load(key, fallback) {
  try {
    const text = storage()?.getItem(PREFIX + key);
    return text == null ? fallback : JSON.parse(text);
  } catch (_) {
    return fallback;
  }
}

export function save(key, value) {
  try {
    storage()?.setItem(PREFIX + key, JSON.stringify(value));
  } catch (_) {
    // storage full or disabled: the page still works for this session
  }
}
