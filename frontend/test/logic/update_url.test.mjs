import { test } from 'node:test';
import assert from 'node:assert/strict';
import { hostOf, isAllowedUpdateURL } from '../../src/logic/update_url.js';

const site = 'quobex.app';
const service = 'api.quobex.app';

test('the download-address rule for windows', () => {
  const cases = [
    ['https://quobex.app/downloads/QuobexSetup.exe', true],
    ['https://quobex.app/downloads/any/folder/Setup.EXE', true],
    ['HTTPS://quobex.app/downloads/Setup.exe', true],
    ['https://api.quobex.app/downloads/windows_direct/Setup.exe', true],
    ['https://api.quobex.app/downloads/mac/Setup.exe', false],
    ['https://api.quobex.app/downloads/windows_direct.exe', false],
    ['https://quobex.app/downloads/Setup.exe?x=1', false],
    ['https://quobex.app/downloads/Setup.exe?', false],
    ['https://quobex.app/downloads/Setup.exe#top', false],
    ['https://quobex.app:443/downloads/Setup.exe', false],
    ['https://user@quobex.app/downloads/Setup.exe', false],
    ['https://quobex.app/downloads/../Setup.exe', false],
    ['http://quobex.app/downloads/Setup.exe', false],
    ['https://quobex.app/downloads/Quobex Setup.exe', false],
    ['https://quobex.app/downloads/Quobex%20Setup.exe', false],
    ['https://quobex.app/downloads/Setup.msi', false],
    ['https://quobex.app/other/Setup.exe', false],
    ['https://Quobex.app/downloads/Setup.exe', false],
    ['https://evil.example/downloads/Setup.exe', false],
    ['https:quobex.app/downloads/Setup.exe', false],
    ['not a url', false],
  ];
  for (const [address, allowed] of cases) {
    assert.equal(isAllowedUpdateURL(address, 'windows', site, service), allowed, address);
  }
});

test('every platform but windows is refused', () => {
  for (const platform of ['linux', 'darwin', '']) {
    assert.equal(isAllowedUpdateURL('https://quobex.app/downloads/Setup.exe', platform, site, service), false);
  }
});

test('the host of an installation address', () => {
  assert.equal(hostOf('https://quobex.app'), 'quobex.app');
  assert.equal(hostOf('https://api.quobex.app/base'), 'api.quobex.app');
});
