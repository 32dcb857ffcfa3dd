// Load on quorella-local: N concurrent clients, each signing in and uploading 1 MB objects in a
// loop for a bounded time, then every object is checked back through a signed link.
// Usage: node bench/server-load.mjs URL ANON_KEY [clients=50] [seconds=20]
const [url, key, clientsArg = '50', secondsArg = '20'] = process.argv.slice(2);
const clients = Number(clientsArg);
const seconds = Number(secondsArg);
const json = { 'content-type': 'application/json', apikey: key };
const payload = Buffer.alloc(1024 * 1024, 7);
let requests = 0;
const errors = [];

async function call(path, init) {
  requests += 1;
  const r = await fetch(url + path, init);
  const body = await r.arrayBuffer();
  if (!r.ok) throw new Error(`${init?.method || 'GET'} ${path.split('?')[0]} → ${r.status} ${Buffer.from(body).toString().slice(0, 120)}`);
  return body;
}

async function client(i, deadline) {
  const email = `load.${process.pid}.${i}@example.test`;
  await call('/auth/v1/signup', { method: 'POST', headers: json, body: JSON.stringify({ email, password: 'secret123' }) });
  const uploaded = [];
  while (Date.now() < deadline) {
    const s = JSON.parse(Buffer.from(await call('/auth/v1/token?grant_type=password', {
      method: 'POST', headers: json, body: JSON.stringify({ email, password: 'secret123' }),
    })).toString());
    const auth = { apikey: key, authorization: `Bearer ${s.access_token}` };
    for (let k = 0; k < 5 && Date.now() < deadline; k++) {
      const path = `audio-temp/${s.user.id}/${Date.now()}-${k}-${Math.random().toString(16).slice(2)}.mp3`;
      await call(`/storage/v1/object/audio-uploads/${path}`, { method: 'POST', headers: { ...auth, 'content-type': 'audio/mpeg' }, body: payload });
      uploaded.push({ path, auth });
    }
  }
  return uploaded;
}

const start = Date.now();
const deadline = start + seconds * 1000;
const results = await Promise.all(Array.from({ length: clients }, (_, i) => client(i, deadline).catch((e) => { errors.push(e.message); return []; })));
const elapsed = (Date.now() - start) / 1000;
const loadRequests = requests;
const rps = loadRequests / elapsed;
const all = results.flat();

// Every acknowledged object must be there, whole.
let lost = 0;
for (const { path, auth } of all) {
  try {
    const signed = JSON.parse(Buffer.from(await call(`/storage/v1/object/sign/audio-uploads/${path}`, {
      method: 'POST', headers: { ...auth, 'content-type': 'application/json' }, body: JSON.stringify({ expiresIn: 60 }),
    })).toString());
    const bytes = await call(signed.signedURL.replace(/^/, '/storage/v1'), {});
    if (bytes.byteLength !== payload.length) lost += 1;
  } catch (e) {
    lost += 1;
    errors.push(e.message);
  }
}
console.log(JSON.stringify({ clients, seconds: elapsed, requests: loadRequests, requestsPerSecond: Math.round(rps), uploads: all.length,
  uploadedMiBPerSecond: Math.round(all.length / elapsed), lost, errors: errors.length, firstErrors: errors.slice(0, 3) }));
process.exit(errors.length || lost ? 1 : 0);
