import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

// A test catalog signed with a key of this run under the production key's id, as the build's
// catalog service would publish it.

export const CATALOG_URL = 'https://catalog.vestral.invalid/v1/catalog.json';
const PRODUCTION_KEY_ID = 'pgtffhc-xlwhymj-f3';

export function signedCatalog(catalog: string) {
  const keys = generateKeyPairSync('ed25519');
  const digest = createHash('sha256').update(catalog).digest('hex');
  const message = `vestral.catalog_manifest.v1\nalgorithm:ed25519\nkey_id:${PRODUCTION_KEY_ID}\ncatalog_url:${CATALOG_URL}\ncatalog_sha256:${digest}\ncatalog_epoch:1\n`;
  const manifest = { schema_version: 1, catalog_url: CATALOG_URL, catalog_sha256: digest, catalog_epoch: 1,
    signature: { algorithm: 'ed25519', key_id: PRODUCTION_KEY_ID, value: sign(null, Buffer.from(message), keys.privateKey).toString('hex') } };
  return {
    // The key the test build trusts in the production key's place.
    publicKeyHex: keys.publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('hex'),
    // Publishes the catalog in a home, as the desktop's signed catalog cache.
    publishIn(home: string) {
      writeFileSync(join(home, 'catalog.json'), catalog);
      writeFileSync(join(home, 'catalog.signature.json'), JSON.stringify(manifest, null, 2));
    },
  };
}
