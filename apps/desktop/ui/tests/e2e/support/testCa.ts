import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

export const runIn = (dir: string, command: string, args: string[]) => execFileSync(command, args, { cwd: dir, stdio: 'ignore' });

// A test CA (ca.pem) and a server certificate it signs (server.pem, server.key) for one name,
// made with openssl in `dir`; `subjectAltName` is "IP:127.0.0.1" or "DNS:<host>".
export function makeTestCertificates(dir: string, subjectAltName: string): { ca: string; cert: string; key: string } {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  runIn(dir, 'openssl', ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Vestral test CA', '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign']);
  writeFileSync(join(dir, 'san.cnf'), `subjectAltName=${subjectAltName}\n`);
  const name = subjectAltName.slice(subjectAltName.indexOf(':') + 1);
  runIn(dir, 'openssl', ['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', `/CN=${name}`]);
  runIn(dir, 'openssl', ['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.pem', '-days', '2', '-extfile', 'san.cnf']);
  return { ca: join(dir, 'ca.pem'), cert: join(dir, 'server.pem'), key: join(dir, 'server.key') };
}
