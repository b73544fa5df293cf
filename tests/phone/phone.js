#!/usr/bin/env node
// The simulated phone: the other end of the relay's encryption, written against the wire format
// only, with Node's own crypto. It holds a device ID and a P-256 key pair, unwraps the data key the
// host wrapped for it, seals request payloads and opens results and snapshots.
//
// As a command: node phone.js <operation> <JSON argument>; prints one JSON result on stdout.
//   keygen {}                               -> {deviceId, publicKey, privateKey}
//   unwrap {privateKey, wrapped}            -> {dataKey}
//   seal   {dataKey, plaintext}             -> {blob, nonce, authTag, algorithm, encryptionVersion}
//   open   {dataKey, envelope}              -> {plaintext}
// Keys and bytes are standard Base64; plaintext is UTF-8 text.
'use strict';

const crypto = require('node:crypto');

const KEY_WRAP_LABEL = 'quobex-host:cloud-data-key-wrap:p256:v001';
const ENVELOPE_ALGORITHM = 'AES-256-GCM';
const WRAPPING_ALGORITHM = 'P256-ECDH-HKDF-SHA256-AES-256-GCM';

function b64(bytes) {
  return Buffer.from(bytes).toString('base64');
}

// Node's decoder skips characters it does not know; the phone wants the exact form.
function unb64(text, what) {
  const bytes = Buffer.from(text, 'base64');
  if (bytes.toString('base64') !== text) throw new Error(`${what} is not standard Base64`);
  return bytes;
}

function keygen() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return {
    deviceId: crypto.randomUUID(),
    publicKey: b64(ecdh.getPublicKey(null, 'uncompressed')),
    privateKey: b64(ecdh.getPrivateKey()),
  };
}

function unwrap({ privateKey, wrapped }) {
  if (wrapped.wrappingAlgorithm !== WRAPPING_ALGORITHM) throw new Error('unknown wrapping algorithm');
  if (wrapped.hostKeyVersion !== 1) throw new Error('unknown host key version');
  const ephemeral = unb64(wrapped.ephemeralPublicKey, 'ephemeralPublicKey');
  if (ephemeral.length !== 65 || ephemeral[0] !== 0x04) throw new Error('ephemeral key is not an uncompressed point');
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.setPrivateKey(unb64(privateKey, 'privateKey'));
  const shared = ecdh.computeSecret(ephemeral);
  const wrappingKey = Buffer.from(crypto.hkdfSync('sha256', shared, Buffer.alloc(32), KEY_WRAP_LABEL, 32));
  const dataKey = openGCM(
    wrappingKey,
    unb64(wrapped.wrappingNonce, 'wrappingNonce'),
    unb64(wrapped.wrappedCloudDataKey, 'wrappedCloudDataKey'),
    unb64(wrapped.wrappingAuthTag, 'wrappingAuthTag'),
  );
  if (dataKey.length !== 32) throw new Error('unwrapped key is not 32 bytes');
  return { dataKey: b64(dataKey) };
}

function openGCM(key, nonce, ciphertext, tag) {
  if (nonce.length !== 12) throw new Error('nonce is not 12 bytes');
  if (tag.length !== 16) throw new Error('tag is not 16 bytes');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
  decipher.setAuthTag(tag);
  return Buffer.concat([decipher.update(ciphertext), decipher.final()]);
}

function seal({ dataKey, plaintext }) {
  const key = unb64(dataKey, 'dataKey');
  const nonce = crypto.randomBytes(12);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce, { authTagLength: 16 });
  const blob = Buffer.concat([cipher.update(Buffer.from(plaintext, 'utf8')), cipher.final()]);
  return {
    blob: b64(blob),
    nonce: b64(nonce),
    authTag: b64(cipher.getAuthTag()),
    algorithm: ENVELOPE_ALGORITHM,
    encryptionVersion: 1,
  };
}

function open({ dataKey, envelope }) {
  if (envelope.algorithm !== ENVELOPE_ALGORITHM || envelope.encryptionVersion !== 1) {
    throw new Error('unsupported envelope');
  }
  const plain = openGCM(
    unb64(dataKey, 'dataKey'),
    unb64(envelope.nonce, 'nonce'),
    unb64(envelope.blob, 'blob'),
    unb64(envelope.authTag, 'authTag'),
  );
  return { plaintext: plain.toString('utf8') };
}

const operations = { keygen, unwrap, seal, open };

module.exports = { ...operations, KEY_WRAP_LABEL };

if (require.main === module) {
  const [op, arg] = process.argv.slice(2);
  if (!operations[op]) {
    process.stderr.write(`unknown operation ${op}\n`);
    process.exit(2);
  }
  try {
    process.stdout.write(JSON.stringify(operations[op](JSON.parse(arg || '{}'))));
  } catch (e) {
    process.stderr.write(`${e.message}\n`);
    process.exit(1);
  }
}
