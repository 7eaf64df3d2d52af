// Opens a web link as a recipient's browser does, with WebCrypto only: derives
// the keys from the link key or password (PBKDF2-SHA-256, then HKDF-SHA-256 with
// the two labels), fetches the sealed files with the access key and decrypts
// them (AES-256-GCM, the file id bound as additional data).
//
//   node open_web_share.mjs SITE SLUG SECRET OUT_DIR
//
// Writes each file as OUT_DIR/<id> and prints {"files": [...ids]}.
import { webcrypto as crypto } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [site, slug, secret, outDir] = process.argv.slice(2);
const enc = new TextEncoder();
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const fromB64url = (text) => new Uint8Array(Buffer.from(text, 'base64url'));

const meta = await (await fetch(`${site}/s/${slug}/meta`)).json();
const salt = fromB64url(meta.kdf.salt);
const password = await crypto.subtle.importKey('raw', enc.encode(secret.normalize('NFC')), 'PBKDF2', false, ['deriveBits']);
const master = await crypto.subtle.deriveBits(
  { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: meta.kdf.iterations }, password, 256);
const hkdf = await crypto.subtle.importKey('raw', master, 'HKDF', false, ['deriveBits']);
const expand = (label) => crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info: enc.encode(label) }, hkdf, 256);
const encKey = await crypto.subtle.importKey('raw', await expand('orvanta-web-share/v1/encryption'), 'AES-GCM', false, ['decrypt']);
const accessKey = b64url(new Uint8Array(await expand('orvanta-web-share/v1/access')));

const ids = [];
for (const f of meta.files) {
  const res = await fetch(`${site}/s/${slug}/files/${f.id}`, { headers: { 'X-Access-Key': accessKey } });
  if (!res.ok) throw new Error(`file ${f.id}: HTTP ${res.status}`);
  const sealed = new Uint8Array(await res.arrayBuffer());
  if (sealed.length !== f.size) throw new Error(`file ${f.id}: ${sealed.length} bytes, announced ${f.size}`);
  const plain = await crypto.subtle.decrypt(
    { name: 'AES-GCM', iv: sealed.slice(0, 12), additionalData: enc.encode(`orvanta-web-share/v1/file/${f.id}`), tagLength: 128 },
    encKey, sealed.slice(12));
  writeFileSync(join(outDir, f.id), new Uint8Array(plain));
  ids.push(f.id);
}
console.log(JSON.stringify({ files: ids }));
