// Starts quorella-local for the conformance tests (or uses the one named by QL_URL) and builds
// backend clients the way the app does.
import { spawn } from 'node:child_process';
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createClient } from '@supabase/supabase-js';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ANON_KEY =
  process.env.QL_ANON_KEY ||
  'eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJxdW9yZWxsYS1sb2NhbCIsInJlZiI6InF1b3JlbGxhLWRldjAxIiwicm9sZSI6ImFub24iLCJpYXQiOjE3NjU4MDAwMDAsImV4cCI6MjA4MTE2MDAwMH0.7zDqCVBvrpFhJvLSmPZg6BdoWUq_MKamoJZm2SfhEN4';
const BIN = process.env.QL_BIN || path.resolve(here, '../../../build/server/quorella-local');

const started = [];

// Starts a private instance on free ports with a temporary data directory.
export async function startServer(extraArgs = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ql-conf-'));
  const ready = path.join(dir, 'ready.json');
  const child = spawn(BIN, ['--data-dir', path.join(dir, 'data'), '--auth-port', '0', '--api-port', '0',
    '--ready-file', ready, ...extraArgs], { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  for (let i = 0; i < 200 && !fs.existsSync(ready); i++) {
    if (child.exitCode !== null) throw new Error(`quorella-local exited: ${log}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  const { authPort, apiPort } = JSON.parse(fs.readFileSync(ready, 'utf8'));
  const server = {
    url: `http://127.0.0.1:${authPort}`,
    site: `http://127.0.0.1:${apiPort}`,
    dataDir: path.join(dir, 'data'),
    log: () => log,
    stop: async () => {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await done;
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  started.push(server);
  return server;
}

// The shared instance: the one the suite started (QL_URL, QL_SITE, QL_DATA_DIR) or a new one.
let shared;
export async function sharedServer() {
  if (shared) return shared;
  if (process.env.QL_URL) {
    shared = { url: process.env.QL_URL, site: process.env.QL_SITE, dataDir: process.env.QL_DATA_DIR, stop: async () => {} };
  } else {
    shared = await startServer();
  }
  return shared;
}

export async function stopAll() {
  while (started.length) await started.pop().stop();
  shared = undefined;
}

export function memoryStorage() {
  const m = new Map();
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => { m.set(k, v); },
    removeItem: (k) => { m.delete(k); },
    map: m,
  };
}

// A client with the app's options (session persisted in its own storage, PKCE).
export function client(server, storage = memoryStorage()) {
  const c = createClient(server.url, ANON_KEY, {
    auth: { persistSession: true, autoRefreshToken: false, detectSessionInUrl: false, flowType: 'pkce', storage },
    realtime: { transport: WebSocket },
  });
  c.storageMap = storage;
  return c;
}

let counter = 0;
export function uniqueEmail(tag = 'user') {
  counter += 1;
  return `${tag}.${process.pid}.${Date.now()}.${counter}@example.test`;
}

// Every outbox message of `type` sent to `email`, oldest first.
export function mails(server, email, type) {
  const dir = path.join(server.dataDir, 'outbox');
  return fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort()
    .map((f) => JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')))
    .filter((m) => m.to === email.toLowerCase() && m.type === type);
}

// The newest outbox message of `type` sent to `email`.
export function lastMail(server, email, type) {
  const dir = path.join(server.dataDir, 'outbox');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
  for (let i = files.length - 1; i >= 0; i--) {
    const m = JSON.parse(fs.readFileSync(path.join(dir, files[i]), 'utf8'));
    if (m.to === email.toLowerCase() && m.type === type) return m;
  }
  throw new Error(`no ${type} mail for ${email}`);
}

// Opens a link without following redirects; returns the Location header.
export async function follow(link) {
  const r = await fetch(link, { redirect: 'manual' });
  return { status: r.status, location: r.headers.get('location') };
}

export function codeOf(location) {
  return new URL(location).searchParams.get('code');
}

// Signs a fresh confirmed user up (through the confirmation link) and returns a signed-in client.
export async function signedInUser(server, { password = 'secret123', name = 'Ada Lovelace' } = {}) {
  const email = uniqueEmail();
  const c = client(server);
  const { error } = await c.auth.signUp({ email, password, options: { emailRedirectTo: 'quorella-desktop://auth/callback', data: { full_name: name } } });
  if (error) throw error;
  const { location } = await follow(lastMail(server, email, 'signup').link);
  const ex = await c.auth.exchangeCodeForSession(codeOf(location));
  if (ex.error) throw ex.error;
  return { client: c, email, password, user: ex.data.user, session: ex.data.session };
}

// One HTTP request with the path sent exactly as written (no URL normalisation).
export function raw(method, url, headers = {}, body) {
  const u = new URL(url);
  const pathText = url.slice(url.indexOf('/', url.indexOf('//') + 2));
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, method, path: pathText, headers }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}
