import { test } from 'node:test';
import assert from 'node:assert/strict';
import { acceptOffer, dismissedValue, hostIdentity, storageKey } from '../../src/logic/update_offer.js';

const hosts = { websiteHost: 'quobex.app', serviceHost: 'api.quobex.app' };
const url = 'https://quobex.app/downloads/QuobexSetup.exe';

test('only a host that identifies as windows works with offers', () => {
  const base = { appVersion: '1.0.2', buildNumber: '1' };
  const cases = [
    [{ ...base, hostPlatform: 'windows' }, true],
    [{ ...base, hostPlatform: '', diagnostics: { os: 'windows' } }, true],
    [{ ...base, hostPlatform: 'linux', diagnostics: { os: 'windows' } }, false],
    [{ ...base, hostPlatform: 'linux' }, false],
    [{ ...base, hostPlatform: 'windows', appVersion: '1' }, false],
    [{ ...base, hostPlatform: 'windows', buildNumber: '-1' }, false],
    [{ ...base, hostPlatform: 'windows', buildNumber: '' }, false],
    [null, false],
  ];
  for (const [data, works] of cases) assert.equal(hostIdentity(data) !== null, works, JSON.stringify(data));
});

test('offers are accepted when newer, with a whole build and an allowed address', () => {
  const id = { platform: 'windows', version: '1.0.2', build: 1 };
  const cases = [
    [{ version: '1.0.3', build: 0, actionURL: url }, true],
    [{ version: '1.0.2', build: 1, actionURL: url }, false],
    [{ version: '1.0.3', build: -1, actionURL: url }, false],
    [{ version: '1.0.3', build: '3', actionURL: url }, false],
    [{ version: '1.0.3', actionURL: url }, false],
    [{ version: '1.0.3', build: 0, actionURL: 'https://evil.example/downloads/a.exe' }, false],
    [{ version: 3, build: 0, actionURL: url }, false],
    [null, false],
  ];
  for (const [offer, ok] of cases) assert.equal(acceptOffer(offer, id, hosts) !== null, ok, JSON.stringify(offer));
  assert.equal(acceptOffer({ version: '1.0.3', build: 0, actionURL: url }, null, hosts), null);
});

test('storage keys and the dismissed value', () => {
  assert.equal(storageKey('windows', 'offer'), 'quobexHost.update.windows.amd64.offer');
  assert.equal(storageKey('windows', 'checkedAt'), 'quobexHost.update.windows.amd64.checkedAt');
  assert.equal(dismissedValue({ version: '1.0.3', build: 4 }), '1.0.3|4');
  assert.equal(dismissedValue({ version: '1.0.3' }), '1.0.3|unknown');
});
