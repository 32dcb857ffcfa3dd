// The backend client's storage operations against quorella-local.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ANON_KEY, client, raw, sharedServer, signedInUser, stopAll } from './harness.js';

let server;
before(async () => { server = await sharedServer(); });
after(stopAll);

const objectPath = (userId, ext = 'mp3') => `audio-temp/${userId}/${Date.now()}-${crypto.randomUUID()}.${ext}`;

test('upload, duplicate, signed link, fetch, remove', async () => {
  const { client: c, user } = await signedInUser(server);
  const bucket = c.storage.from('audio-uploads');
  const p = objectPath(user.id);
  const bytes = Buffer.from(Array.from({ length: 4096 }, (_, i) => i % 251));
  const up = await bucket.upload(p, bytes, { contentType: 'audio/mpeg', upsert: false });
  assert.equal(up.error, null);
  assert.equal(up.data.path, p);
  assert.equal(up.data.fullPath, `audio-uploads/${p}`);
  assert.ok(up.data.id);

  const dup = await bucket.upload(p, bytes, { contentType: 'audio/mpeg', upsert: false });
  assert.equal(dup.error.message, 'The resource already exists');
  assert.equal(dup.error.statusCode, '409');
  const upsert = await bucket.upload(p, bytes, { contentType: 'audio/mpeg', upsert: true });
  assert.equal(upsert.error, null);

  const signed = await bucket.createSignedUrl(p, 7200);
  assert.equal(signed.error, null);
  assert.ok(signed.data.signedUrl.startsWith(`${server.url}/storage/v1/object/sign/audio-uploads/${p}?token=`));
  const got = await fetch(signed.data.signedUrl);
  assert.equal(got.status, 200);
  assert.equal(got.headers.get('content-type'), 'audio/mpeg');
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), bytes);

  const tampered = await fetch(signed.data.signedUrl.replace(/token=.*/, 'token=abc.def.ghi'));
  assert.equal(tampered.status, 400);

  const rm = await bucket.remove([p]);
  assert.equal(rm.error, null);
  assert.equal(rm.data.length, 1);
  assert.equal(rm.data[0].name, p);
  const again = await bucket.remove([p]);
  assert.deepEqual(again.data, []);
  assert.equal((await fetch(signed.data.signedUrl)).status, 400);
  const missing = await bucket.createSignedUrl(p, 60);
  assert.equal(missing.error.message, 'Object not found');
  assert.equal(missing.error.statusCode, '404');
});

test('a Blob goes up as multipart with its own type; names with spaces', async () => {
  const { client: c, user } = await signedInUser(server);
  const bucket = c.storage.from('audio-uploads');
  const p = `audio-temp/${user.id}/reunión del lunes ${Date.now()}.mp3`;
  const blob = new Blob([new Uint8Array([1, 2, 3, 4, 5])], { type: 'audio/mpeg' });
  assert.equal((await bucket.upload(p, blob, { contentType: 'ignored/type', upsert: false })).error, null);
  const signed = await bucket.createSignedUrl(p, 60);
  const got = await fetch(signed.data.signedUrl);
  assert.equal(got.headers.get('content-type'), 'audio/mpeg');
  assert.deepEqual([...new Uint8Array(await got.arrayBuffer())], [1, 2, 3, 4, 5]);
  const dl = await bucket.download(p);
  assert.equal(dl.error, null);
  assert.equal(dl.data.size, 5);
});

test('only the owner may write, sign, read and remove; others see nothing', async () => {
  const alice = await signedInUser(server);
  const bob = await signedInUser(server);
  const p = objectPath(alice.user.id);
  assert.equal((await alice.client.storage.from('audio-uploads').upload(p, Buffer.from('hola'), { contentType: 'audio/mpeg' })).error, null);

  const bobBucket = bob.client.storage.from('audio-uploads');
  const write = await bobBucket.upload(objectPath(alice.user.id), Buffer.from('x'), { contentType: 'audio/mpeg' });
  assert.equal(write.error.statusCode, '403');
  assert.equal(write.error.message, 'new row violates row-level security policy');
  assert.equal((await bobBucket.upload(`elsewhere/${bob.user.id}/a.mp3`, Buffer.from('x'))).error.statusCode, '403');
  assert.equal((await bobBucket.createSignedUrl(p, 60)).error.statusCode, '404');
  assert.equal((await bobBucket.download(p)).error !== null, true);
  assert.deepEqual((await bobBucket.remove([p])).data, []);

  const anon = client(server).storage.from('audio-uploads');
  assert.equal((await anon.upload(objectPath(alice.user.id), Buffer.from('x'))).error.statusCode, '403');
  assert.ok((await alice.client.storage.from('audio-uploads').createSignedUrl(p, 60)).data.signedUrl);
});

test('path tricks and unknown buckets are refused', async () => {
  const { client: c, user, session } = await signedInUser(server);
  const headers = { apikey: ANON_KEY, Authorization: `Bearer ${session.access_token}`, 'content-type': 'audio/mpeg' };
  // Sent as raw requests: fetch would normalise dot segments and backslashes away.
  for (const p of [`audio-temp/${user.id}/%2E%2E/%2E%2E/x.mp3`, `audio-temp/${user.id}/%2E/x.mp3`,
    `audio-temp/${user.id}/a%5Cb.mp3`, `audio-temp/${user.id}//x.mp3`, `audio-temp/${user.id}/a%00b.mp3`]) {
    const r = await raw('POST', `${server.url}/storage/v1/object/audio-uploads/${p}`, headers, 'x');
    assert.equal(r.status, 400, p);
    assert.equal(JSON.parse(r.body).statusCode, '400', p);
  }
  const nb = await c.storage.from('no-such-bucket').upload(`audio-temp/${user.id}/a.mp3`, Buffer.from('x'));
  assert.equal(nb.error.message, 'Bucket not found');
});

test('the update manifest is a public object; the audio bucket is not public', async () => {
  const dir = path.join(server.dataDir, 'releases', 'desktop');
  fs.mkdirSync(dir, { recursive: true });
  const manifest = { version: '0.2.0', notes: 'Mejoras', pub_date: '2026-12-01T00:00:00Z', platforms: { 'linux-x86_64': { url: 'http://127.0.0.1/pkg.tar.gz', signature: 'c2ln' } } };
  fs.writeFileSync(path.join(dir, 'latest.json'), JSON.stringify(manifest));
  const c = client(server);
  const url = c.storage.from('app-releases').getPublicUrl('desktop/latest.json').data.publicUrl;
  assert.equal(url, `${server.url}/storage/v1/object/public/app-releases/desktop/latest.json`);
  const r = await fetch(url);
  assert.equal(r.status, 200);
  assert.match(r.headers.get('content-type'), /application\/json/);
  assert.deepEqual(await r.json(), manifest);
  assert.equal((await fetch(`${server.url}/storage/v1/object/public/app-releases/desktop/missing.json`)).status, 400);
  assert.equal((await raw('GET', `${server.url}/storage/v1/object/public/app-releases/desktop/%2E%2E/%2E%2E/jwt-secret`)).status, 400);
  const priv = await fetch(`${server.url}/storage/v1/object/public/audio-uploads/audio-temp/x/y.mp3`);
  assert.equal(priv.status, 400);
  assert.equal((await priv.json()).message, 'Bucket not found');
});
