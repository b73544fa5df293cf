// Update offers as the page keeps them: the host's identity, acceptance, storage keys and the
// dismissed value.
import { isNewerRelease, splitVersion, wholeBuild } from './version.js';
import { isAllowedUpdateURL } from './update_url.js';

// The identity offers are judged against, or null while the dashboard does not give one (then
// the page works with no offers at all).
export function hostIdentity(data) {
  const platform = data?.hostPlatform || data?.diagnostics?.os || '';
  if (platform !== 'windows') return null;
  if (!splitVersion(data?.appVersion)) return null;
  const build = wholeBuild(data?.buildNumber);
  if (build === null) return null;
  return { platform, version: data.appVersion, build };
}

// An offer {version, build, actionURL} when acceptable for the identity, else null.
export function acceptOffer(offer, identity, hosts) {
  if (!identity || !offer || typeof offer !== 'object') return null;
  const build = typeof offer.build === 'number' ? wholeBuild(offer.build) : null;
  if (build === null) return null;
  if (typeof offer.version !== 'string') return null;
  if (!isNewerRelease(offer.version, build, identity.version, identity.build)) return null;
  if (!isAllowedUpdateURL(offer.actionURL, identity.platform, hosts.websiteHost, hosts.serviceHost)) return null;
  return { version: offer.version, build, actionURL: offer.actionURL };
}

// The offer an UpdateCheckResponse makes, before acceptance.
export function offerFromResponse(response) {
  return { version: response?.latestVersion, build: response?.latestBuild, actionURL: response?.actionUrl };
}

export function storageKey(platform, word) {
  return `quobexHost.update.${platform}.amd64.${word}`;
}

export function dismissedValue(offer) {
  const build = typeof offer?.build === 'number' ? String(offer.build) : 'unknown';
  return `${offer?.version}|${build}`;
}
