// The download-address rule: which update addresses the page accepts for a platform. Only
// "windows" has update files; every other platform is refused. Hosts compare exactly.

const kPlatforms = { windows: { suffix: '.exe', folder: 'windows_direct' } };

// The characters a URL path holds as written. An escape is refused too: a path that is only
// valid once decoded would open something other than it shows.
const kPlainPath = /^[A-Za-z0-9\-._~!$&'()*+,;=:@/]*$/;

// The parts of an absolute "scheme://authority/path" address, read from the text itself so that
// ports, user parts, queries and fragments are seen as written.
function splitAddress(text) {
  const m = /^([A-Za-z][A-Za-z0-9+.-]*):\/\/([^/?#]*)([^?#]*)(\?[^#]*)?(#.*)?$/s.exec(text);
  if (!m) return null;
  return { scheme: m[1].toLowerCase(), authority: m[2], path: m[3], query: m[4], fragment: m[5] };
}

export function isAllowedUpdateURL(address, platform, websiteHost, serviceHost) {
  const rule = kPlatforms[platform];
  if (!rule || typeof address !== 'string') return false;
  const parts = splitAddress(address);
  if (!parts || parts.scheme !== 'https') return false;
  if (parts.authority.includes('@')) return false;
  const host = parts.authority;
  if (host === '' || host.includes(':')) return false;
  if (parts.query !== undefined || parts.fragment !== undefined) return false;
  const path = parts.path;
  if (!kPlainPath.test(path)) return false;
  if (!path.startsWith('/downloads/') || path.includes('..')) return false;
  if (!path.toLowerCase().endsWith(rule.suffix)) return false;
  if (host === websiteHost) return true;
  if (host === serviceHost) return path.startsWith(`/downloads/${rule.folder}/`);
  return false;
}

// The host part of an installation address ("https://quobex.app" → "quobex.app").
export function hostOf(address) {
  const parts = splitAddress(address);
  return parts ? parts.authority : '';
}
