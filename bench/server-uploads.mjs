// Concurrent large uploads to quorella-local, sent the way the app sends a recording (a Blob in
// multipart form data through fetch), then read back through signed links.
// Usage: node bench/server-uploads.mjs URL ANON_KEY upload [uploads=4] [megabytes=50] > state.json
//        node bench/server-uploads.mjs URL ANON_KEY verify < state.json
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';

const [url, key, mode, uploadsArg = '4', mbArg = '50'] = process.argv.slice(2);

async function call(path, init) {
  const r = await fetch(url + path, init);
  const body = Buffer.from(await r.arrayBuffer());
  if (!r.ok) throw new Error(`${init?.method || 'GET'} ${path.split('?')[0]} → ${r.status} ${body.toString().slice(0, 160)}`);
  return body;
}

function payload(size) {
  const bytes = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4096) bytes.writeUInt32LE((i * 2654435761) >>> 0, i);
  return bytes;
}

if (mode === 'upload') {
  const uploads = Number(uploadsArg);
  const size = Number(mbArg) * 1024 * 1024;
  const json = { 'content-type': 'application/json', apikey: key };
  const email = `uploads.${process.pid}@example.test`;
  await call('/auth/v1/signup', { method: 'POST', headers: json, body: JSON.stringify({ email, password: 'secret123' }) });
  const session = JSON.parse((await call('/auth/v1/token?grant_type=password', {
    method: 'POST', headers: json, body: JSON.stringify({ email, password: 'secret123' }),
  })).toString());
  const token = session.access_token;
  const bytes = payload(size);
  const start = Date.now();
  const paths = await Promise.all(Array.from({ length: uploads }, async (_, i) => {
    const path = `audio-temp/${session.user.id}/${Date.now()}-${i}.mp3`;
    const form = new FormData();
    form.append('cacheControl', '3600');
    form.append('', new Blob([bytes], { type: 'audio/mpeg' }), 'blob');
    await call(`/storage/v1/object/audio-uploads/${path}`, {
      method: 'POST', headers: { apikey: key, authorization: `Bearer ${token}`, 'x-upsert': 'false' }, body: form,
    });
    return path;
  }));
  console.log(JSON.stringify({ token, size, paths, seconds: (Date.now() - start) / 1000 }));
} else if (mode === 'verify') {
  const { token, size, paths, seconds } = JSON.parse(readFileSync(0, 'utf8'));
  const digest = createHash('sha256').update(payload(size)).digest('hex');
  let intact = 0;
  for (const path of paths) {
    const signed = JSON.parse((await call(`/storage/v1/object/sign/audio-uploads/${path}`, {
      method: 'POST', headers: { apikey: key, authorization: `Bearer ${token}`, 'content-type': 'application/json' },
      body: JSON.stringify({ expiresIn: 600 }),
    })).toString());
    const back = await call(`/storage/v1${signed.signedURL}`, {});
    if (back.length === size && createHash('sha256').update(back).digest('hex') === digest) intact += 1;
  }
  console.log(`uploads: ${paths.length} × ${size / 1048576} MB in ${seconds} s; read back intact: ${intact}`);
  if (intact !== paths.length) process.exit(1);
} else {
  console.error('usage: node bench/server-uploads.mjs URL ANON_KEY upload [uploads] [megabytes] | verify');
  process.exit(2);
}
