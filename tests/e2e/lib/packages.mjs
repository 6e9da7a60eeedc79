// Skill packages for the end-to-end tests: zips made on the fly, served from a loopback server.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { once } from 'node:events';

// The bytes of a zip (Info-ZIP, fastest deflate) of `files`, [name, content] in archive order,
// made in the folder `work`. A number as the content is a file of that many zero bytes: a large
// file, a small zip.
export function zipOf(work, name, files) {
  const dir = path.join(work, name);
  for (const [file, content] of files) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    if (typeof content === 'number') {
      fs.closeSync(fs.openSync(path.join(dir, file), 'w'));
      fs.truncateSync(path.join(dir, file), content);
    } else {
      fs.writeFileSync(path.join(dir, file), content);
    }
  }
  execFileSync('zip', ['-q', '-1', '-X', path.join(work, `${name}.zip`), ...files.map(([f]) => f)], { cwd: dir });
  const zip = fs.readFileSync(path.join(work, `${name}.zip`));
  fs.rmSync(dir, { recursive: true });
  return zip;
}

// A copy of the zip `zip` whose entry `name` is recorded with a wrong CRC (in its local header and
// in the central directory), so that unpacking it fails once its data has been read.
export function withBadCrc(zip, name) {
  const out = Buffer.from(zip);
  const end = out.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  let at = out.readUInt32LE(end + 16);
  for (let i = 0; i < out.readUInt16LE(end + 10); i++) {
    const nameLength = out.readUInt16LE(at + 28);
    if (out.toString('utf8', at + 46, at + 46 + nameLength) === name) {
      const local = out.readUInt32LE(at + 42);
      out.writeUInt32LE((out.readUInt32LE(at + 16) ^ 1) >>> 0, at + 16);
      out.writeUInt32LE((out.readUInt32LE(local + 14) ^ 1) >>> 0, local + 14);
      return out;
    }
    at += 46 + nameLength + out.readUInt16LE(at + 30) + out.readUInt16LE(at + 32);
  }
  throw new Error(`no entry ${name} in the zip`);
}

// Whether the process `pid` is writing the new file `name` into `folder` (a package being
// unpacked): either into a hidden `.NAME.unpacking-…` file beside it (seen in the folder or among
// the process's open files), or into an anonymous file of the folder (made with O_TMPFILE and
// linked into place once whole), whose open file reads `<folder>/#<number> (deleted)`.
export function writingNewFile(pid, folder, name) {
  const hidden = (entry) => entry.startsWith(`.${name}.unpacking-`) && !entry.includes('/');
  const anonymous = (entry) => /^#\d+ \(deleted\)$/.test(entry);
  const real = fs.realpathSync(folder);
  const open = [];
  try {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        open.push(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      } catch {
        // closed meanwhile
      }
    }
  } catch {
    return false; // the process has ended
  }
  const inFolder = open.filter((link) => link.startsWith(`${real}/`)).map((link) => link.slice(real.length + 1));
  return inFolder.some((entry) => hidden(entry) || anonymous(entry)) || fs.readdirSync(folder).some(hidden);
}

// A loopback server that serves the given bodies by path; its origin is `server.origin`.
export async function servePackages(bodies) {
  const server = http.createServer((req, res) => {
    const body = bodies[req.url];
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': body.length });
    res.end(body);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  server.origin = `http://127.0.0.1:${server.address().port}`;
  return server;
}
