// Version texts and release order. A version is 2 to 4 dot-separated groups of ASCII digits,
// each fitting an unsigned 64-bit integer; leading zeros are allowed.

const kMaxPart = (1n << 64n) - 1n;

// The parts as BigInts, or null for no version.
export function splitVersion(text) {
  if (typeof text !== 'string') return null;
  const parts = text.split('.');
  if (parts.length < 2 || parts.length > 4) return null;
  const out = [];
  for (const part of parts) {
    if (!/^[0-9]+$/.test(part)) return null;
    const n = BigInt(part);
    if (n > kMaxPart) return null;
    out.push(n);
  }
  return out;
}

// A build number given as a whole number of at least 0 (a number, or a decimal text for the
// installed build); null otherwise.
export function wholeBuild(value) {
  if (typeof value === 'number') return Number.isSafeInteger(value) && value >= 0 ? value : null;
  if (typeof value === 'string' && /^[0-9]+$/.test(value)) {
    const n = Number(value);
    return Number.isSafeInteger(n) ? n : null;
  }
  return null;
}

// Whether the offered release is newer than the installed one: parts compare as numbers with a
// missing part as 0; on a tie only a present, greater build is newer.
export function isNewerRelease(offerVersion, offerBuild, installedVersion, installedBuild) {
  const offer = splitVersion(offerVersion);
  const installed = splitVersion(installedVersion);
  if (!offer || !installed) return false;
  for (let i = 0; i < 4; i++) {
    const a = offer[i] ?? 0n;
    const b = installed[i] ?? 0n;
    if (a !== b) return a > b;
  }
  const build = wholeBuild(offerBuild);
  const current = wholeBuild(installedBuild);
  return build !== null && current !== null && build > current;
}
