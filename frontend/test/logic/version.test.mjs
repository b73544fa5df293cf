import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isNewerRelease, splitVersion, wholeBuild } from '../../src/logic/version.js';

test('version texts: 2 to 4 groups of digits that fit 64 bits', () => {
  const cases = [
    ['1.0.2', [1n, 0n, 2n]],
    ['1.02', [1n, 2n]],
    ['1.2.3.4', [1n, 2n, 3n, 4n]],
    ['18446744073709551615.0', [18446744073709551615n, 0n]],
    ['18446744073709551616.0', null],
    ['1', null],
    ['1.2.3.4.5', null],
    ['1..2', null],
    ['1.0.2-beta', null],
    ['v1.0', null],
    ['+1.0', null],
    ['1.0 ', null],
    ['', null],
    [undefined, null],
  ];
  for (const [text, parts] of cases) assert.deepEqual(splitVersion(text), parts, String(text));
});

test('builds are whole numbers of at least 0', () => {
  const cases = [[0, 0], [7, 7], ['1', 1], [-1, null], [1.5, null], ['1.0', null], ['', null], [null, null]];
  for (const [value, build] of cases) assert.equal(wholeBuild(value), build, String(value));
});

test('newer release against 1.0.2 build 1', () => {
  const cases = [
    ['1.0.3', 0, true],
    ['1.0.2', 2, true],
    ['1.0.2', 1, false],
    ['1.0.2.0', 1, false],
    ['1.0.2', undefined, false],
    ['1.0.10', 0, true],
    ['1.0.1', 99, false],
    ['2.0', 0, true],
    ['1.0.2-beta', 5, false],
    ['x1.0.3', 5, false],
    ['3', 5, false],
    ['1.0.3.0.0', 5, false],
  ];
  for (const [version, build, newer] of cases) {
    assert.equal(isNewerRelease(version, build, '1.0.2', '1'), newer, `${version} build ${build}`);
  }
  assert.equal(isNewerRelease('1.0.10', 0, '1.0.9', 0), true, 'parts compare as numbers');
});
