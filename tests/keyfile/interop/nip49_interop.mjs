// quillbox's encrypted key files against nostr-tools' NIP-49: each opens
// what the other sealed, with the password typed in another Unicode normal
// form. The password reaches quillbox through a password command reading a
// file, never through its command line or environment.
//
//   node nip49_interop.mjs QUILLBOX WORK
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { encrypt, decrypt } from 'nostr-tools/nip49';
import { nip19, generateSecretKey } from 'nostr-tools';

const [quillbox, work] = process.argv.slice(2);
const dir = mkdtempSync(join(work, 'run-'));
const keyFile = join(dir, 'nsec');
const password = 'ÅΩẛ̣ pass';            // as NFC writes it
const otherForm = password.normalize('NFD');
assert.notEqual(otherForm, password);
writeFileSync(join(dir, 'pw-nfc'), password + '\n', { mode: 0o600 });
writeFileSync(join(dir, 'pw-nfd'), otherForm + '\n', { mode: 0o600 });

function qb(args, env = {}) {
  return execFileSync(quillbox, args, {
    env: { PATH: process.env.PATH, HOME: dir, QUILLBOX_KEY_FILE: keyFile, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
  });
}

try {
  // 1. quillbox seals, nostr-tools opens with the other normal form.
  const nsec = qb(['keygen']).trim();
  writeFileSync(keyFile, nsec + '\n', { mode: 0o600 });
  const out = JSON.parse(qb(['key', 'encrypt', '--log-n', '6'],
                            { QUILLBOX_NEW_PASSWORD_COMMAND: `cat ${join(dir, 'pw-nfc')}` }));
  assert.equal(out.log_n, 6);
  const sealed = readFileSync(keyFile, 'utf8').trim();
  assert.match(sealed, /^ncryptsec1/);
  const opened = decrypt(sealed, otherForm);
  assert.deepEqual(Buffer.from(opened), Buffer.from(nip19.decode(nsec).data));
  assert.throws(() => decrypt(sealed, 'not it'));
  console.log('ok: nostr-tools opens what quillbox key encrypt wrote');

  // 2. nostr-tools seals, quillbox opens (and writes back in clear) with the
  // other normal form.
  const sk = generateSecretKey();
  writeFileSync(keyFile, encrypt(sk, otherForm, 6, 0x01) + '\n', { mode: 0o600 });
  qb(['key', 'decrypt'], { QUILLBOX_PASSWORD_COMMAND: `cat ${join(dir, 'pw-nfc')}` });
  assert.equal(readFileSync(keyFile, 'utf8').trim(), nip19.nsecEncode(sk));
  console.log('ok: quillbox opens what nostr-tools wrote');
} finally {
  rmSync(dir, { recursive: true, force: true });
}
