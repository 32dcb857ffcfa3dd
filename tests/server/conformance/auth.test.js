// The backend client's auth operations against quorella-local, as the app uses them.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { ANON_KEY, client, codeOf, follow, lastMail, mails, sharedServer, signedInUser, startServer, stopAll, uniqueEmail } from './harness.js';

let server;
before(async () => { server = await sharedServer(); });
after(stopAll);

const CALLBACK = 'quorella-desktop://auth/callback';

test('sign-up with confirmation: link, then PKCE exchange signs in', async () => {
  const email = uniqueEmail('Ada');
  const c = client(server);
  const { data, error } = await c.auth.signUp({ email: email, password: 'secret123', options: { emailRedirectTo: CALLBACK, data: { full_name: 'Ada Lovelace' } } });
  assert.equal(error, null);
  assert.equal(data.session, null);
  assert.equal(data.user.email, email.toLowerCase());
  assert.equal(data.user.user_metadata.full_name, 'Ada Lovelace');
  assert.equal(data.user.identities.length, 1);
  assert.equal(data.user.email_confirmed_at, undefined);

  const early = await c.auth.signInWithPassword({ email, password: 'secret123' });
  assert.equal(early.error.message, 'Email not confirmed');
  assert.equal(early.error.code, 'email_not_confirmed');

  const mail = lastMail(server, email, 'signup');
  const { status, location } = await follow(mail.link);
  assert.equal(status, 303);
  assert.ok(location.startsWith(`${CALLBACK}?code=`), location);
  const events = [];
  c.auth.onAuthStateChange((e) => events.push(e));
  const ex = await c.auth.exchangeCodeForSession(codeOf(location));
  assert.equal(ex.error, null);
  assert.equal(ex.data.user.email, email.toLowerCase());
  assert.ok(ex.data.user.email_confirmed_at);
  assert.ok(ex.data.session.expires_in > 120);
  assert.ok(events.includes('SIGNED_IN'));

  // The link works once.
  const again = await follow(mail.link);
  assert.match(again.location, /error_code=otp_expired/);
  // Password sign-in now works; the user object reaches the app.
  const s = await client(server).auth.signInWithPassword({ email, password: 'secret123' });
  assert.equal(s.error, null);
  assert.equal(s.data.user.id, ex.data.user.id);

  // Signing the confirmed address up again reveals nothing (no error, no identities).
  const dup = await client(server).auth.signUp({ email, password: 'another123' });
  assert.equal(dup.error, null);
  assert.deepEqual(dup.data.user.identities, []);
  assert.notEqual(dup.data.user.id, ex.data.user.id);
});

test('sign-up errors and the mail rate limit', async () => {
  const c = client(server);
  const weak = await c.auth.signUp({ email: uniqueEmail(), password: '12345' });
  assert.equal(weak.error.name, 'AuthWeakPasswordError');
  assert.equal(weak.error.message, 'Password should be at least 6 characters.');
  assert.deepEqual(weak.error.reasons, ['length']);
  assert.equal(weak.error.status, 422);

  const bad = await c.auth.signUp({ email: 'not-an-address', password: 'secret123' });
  assert.equal(bad.error.message, 'Unable to validate email address: invalid format');
  assert.equal(bad.error.status, 400);

  const empty = await c.auth.signUp({ email: uniqueEmail(), password: '' });
  assert.equal(empty.error.message, 'Signup requires a valid password');

  const email = uniqueEmail();
  assert.equal((await c.auth.signUp({ email, password: 'secret123' })).error, null);
  const again = await c.auth.signUp({ email, password: 'secret123' });
  assert.equal(again.error.status, 429);
  assert.equal(again.error.code, 'over_email_send_rate_limit');
  assert.match(again.error.message, /^For security purposes, you can only request this after \d+ seconds\.$/);
});

test('sign-up with auto-confirm returns a session; an existing address is refused', async () => {
  const auto = await startServer(['--auto-confirm']);
  const email = uniqueEmail();
  const c = client(auto);
  const { data, error } = await c.auth.signUp({ email, password: 'secret123', options: { data: { full_name: 'Grace' } } });
  assert.equal(error, null);
  assert.ok(data.session.access_token);
  assert.equal((await c.auth.getSession()).data.session.user.email, email.toLowerCase());
  const dup = await client(auto).auth.signUp({ email, password: 'secret123' });
  assert.equal(dup.error.message, 'User already registered');
  assert.equal(dup.error.code, 'user_already_exists');
  assert.equal(dup.error.status, 422);
});

test('password sign-in errors', async () => {
  const { email } = await signedInUser(server);
  for (const [addr, pw] of [[email, 'wrong-password'], [uniqueEmail('nobody'), 'secret123']]) {
    const { data, error } = await client(server).auth.signInWithPassword({ email: addr, password: pw });
    assert.equal(data.session, null);
    assert.equal(error.name, 'AuthApiError');
    assert.equal(error.message, 'Invalid login credentials');
    assert.equal(error.code, 'invalid_credentials');
    assert.equal(error.status, 400);
  }
});

test('refresh rotates the token; a repeat right after gets the current session', async () => {
  const { client: c, session } = await signedInUser(server);
  const r = await c.auth.refreshSession();
  assert.equal(r.error, null);
  assert.notEqual(r.data.session.refresh_token, session.refresh_token);

  // The rotated token again at once (a lost answer, two refreshes at the same time): the session
  // goes on with its current token. Reuse after the interval ends the session (C++ tests, with a
  // fixture clock).
  const repeat = await client(server).auth.refreshSession({ refresh_token: session.refresh_token });
  assert.equal(repeat.error, null);
  assert.equal(repeat.data.session.refresh_token, r.data.session.refresh_token);
  assert.equal(repeat.data.user.id, r.data.user.id);
  const next = await client(server).auth.refreshSession({ refresh_token: r.data.session.refresh_token });
  assert.equal(next.error, null);
  const unknown = await client(server).auth.refreshSession({ refresh_token: 'no-such-token' });
  assert.equal(unknown.error.code, 'refresh_token_not_found');
  assert.equal(unknown.error.message, 'Invalid Refresh Token: Refresh Token Not Found');
});

test('resend of the confirmation mail: paced, and its link exchanges with the new verifier', async () => {
  const quick = await startServer(['--mail-interval', '0']);
  const paced = client(server);
  const first = uniqueEmail('resend');
  assert.equal((await paced.auth.signUp({ email: first, password: 'secret123', options: { emailRedirectTo: CALLBACK } })).error, null);
  const tooSoon = await paced.auth.resend({ type: 'signup', email: first, options: { emailRedirectTo: CALLBACK } });
  assert.equal(tooSoon.error.code, 'over_email_send_rate_limit');
  assert.equal(tooSoon.error.status, 429);

  const c = client(quick);
  const email = uniqueEmail('resend');
  assert.equal((await c.auth.signUp({ email, password: 'secret123', options: { emailRedirectTo: CALLBACK } })).error, null);
  const firstLink = lastMail(quick, email, 'signup').link;
  const r = await c.auth.resend({ type: 'signup', email, options: { emailRedirectTo: CALLBACK } });
  assert.equal(r.error, null);
  assert.deepEqual(r.data, { user: null, session: null });
  const sent = mails(quick, email, 'signup');
  assert.equal(sent.length, 2);
  const link = sent.find((m) => m.link !== firstLink).link;
  const { location } = await follow(link);
  const ex = await c.auth.exchangeCodeForSession(codeOf(location));
  assert.equal(ex.error, null);
  assert.equal(ex.data.user.email, email.toLowerCase());
  // Unknown and confirmed addresses get the same answer, and no mail.
  const nobody = uniqueEmail('nobody');
  for (const addr of [nobody, email]) {
    const same = await client(quick).auth.resend({ type: 'signup', email: addr });
    assert.equal(same.error, null);
  }
  assert.equal(mails(quick, email, 'signup').length, 2);
  assert.equal(mails(quick, nobody, 'signup').length, 0);
});

test('operations this server does not offer fail with a clear JSON error', async () => {
  const c = client(server);
  const otp = await c.auth.signInWithOtp({ email: uniqueEmail() });
  assert.equal(otp.error.name, 'AuthApiError');
  assert.equal(otp.error.status, 404);
  assert.equal(otp.error.code, 'feature_disabled');
  assert.match(otp.error.message, /not supported/);
  const verify = await c.auth.verifyOtp({ email: uniqueEmail(), token: '123456', type: 'email' });
  assert.equal(verify.error.code, 'feature_disabled');
});

test('getUser, updateUser and sign-out', async () => {
  const { client: c, email, session } = await signedInUser(server);
  const u = await c.auth.getUser();
  assert.equal(u.error, null);
  assert.equal(u.data.user.email, email.toLowerCase());
  const upd = await c.auth.updateUser({ data: { full_name: 'Ada King' } });
  assert.equal(upd.error, null);
  assert.equal(upd.data.user.user_metadata.full_name, 'Ada King');
  const weak = await c.auth.updateUser({ password: '123' });
  assert.equal(weak.error.message, 'Password should be at least 6 characters.');

  const out = await c.auth.signOut();
  assert.equal(out.error, null);
  assert.equal((await c.auth.getSession()).data.session, null);
  // The old access token no longer works: the session is gone.
  const stale = await client(server).auth.getUser(session.access_token);
  assert.equal(stale.error.name, 'AuthSessionMissingError');
  const raw = await fetch(`${server.url}/auth/v1/user`, { headers: { apikey: ANON_KEY, Authorization: `Bearer ${session.access_token}` } });
  assert.equal(raw.status, 403);
  assert.equal((await raw.json()).code, 'session_not_found');
  const forged = await client(server).auth.getUser(session.access_token.slice(0, -4) + 'AAAA');
  assert.equal(forged.error.code, 'bad_jwt');
  assert.match(forged.error.message, /^invalid JWT: unable to parse or verify signature, /);
});

test('PKCE exchange: wrong verifier, right verifier, code used once', async () => {
  const a = client(server);
  const b = client(server);
  const email = uniqueEmail('oauth');
  const started = await a.auth.signInWithOAuth({ provider: 'google', options: { redirectTo: CALLBACK, skipBrowserRedirect: true } });
  assert.equal(started.error, null);
  await b.auth.signInWithOAuth({ provider: 'google', options: { redirectTo: CALLBACK, skipBrowserRedirect: true } });

  // The consent page stands in for the provider.
  const page = await fetch(started.data.url);
  assert.equal(page.status, 200);
  const html = await page.text();
  assert.match(html, /Continuar/);
  const form = new URLSearchParams();
  for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) form.set(m[1], m[2].replaceAll('&amp;', '&'));
  form.set('email', email);
  const consent = await fetch(`${server.url}/auth/v1/authorize/consent`, { method: 'POST', body: form, redirect: 'manual' });
  assert.equal(consent.status, 303);
  const location = consent.headers.get('location');
  assert.ok(location.startsWith(`${CALLBACK}?code=`));
  const code = codeOf(location);

  const wrong = await b.auth.exchangeCodeForSession(code);
  assert.equal(wrong.error.code, 'bad_code_verifier');
  assert.equal(wrong.error.message, 'code challenge does not match previously saved code verifier');
  const right = await a.auth.exchangeCodeForSession(code);
  assert.equal(right.error, null);
  assert.equal(right.data.user.email, email);
  assert.equal(right.data.user.app_metadata.provider, 'google');
  const reuse = await client(server).auth.exchangeCodeForSession(code);
  // No verifier is stored in a fresh client: the client refuses before any request.
  assert.equal(reuse.error.name, 'AuthPKCECodeVerifierMissingError');
  const again = await a.auth.signInWithOAuth({ provider: 'google', options: { redirectTo: CALLBACK, skipBrowserRedirect: true } });
  assert.equal(again.error, null);
  const used = await a.auth.exchangeCodeForSession(code);
  assert.equal(used.error.code, 'flow_state_not_found');
  assert.equal(used.error.status, 404);
});

test('OAuth with Apple through the consent page; no takeover of a password account', async () => {
  const c = client(server);
  const { data } = await c.auth.signInWithOAuth({ provider: 'apple', options: { redirectTo: CALLBACK, skipBrowserRedirect: true } });
  const url = new URL(data.url);
  assert.equal(url.pathname, '/auth/v1/authorize');
  const email = uniqueEmail('apple');
  const post = (addr, redirect) => fetch(`${server.url}/auth/v1/authorize/consent`, {
    method: 'POST', redirect: 'manual',
    body: new URLSearchParams({ provider: 'apple', redirect_to: redirect, code_challenge: url.searchParams.get('code_challenge'), code_challenge_method: 's256', email: addr }),
  });
  const r = await post(email, CALLBACK);
  const ex = await c.auth.exchangeCodeForSession(codeOf(r.headers.get('location')));
  assert.equal(ex.error, null);
  assert.equal(ex.data.user.app_metadata.provider, 'apple');

  // A redirect outside the allow-list falls back to the web callback page.
  const evil = await post(email, 'https://evil.example/steal');
  assert.ok(evil.headers.get('location').startsWith(`${server.site}/auth/callback?code=`));

  const owner = await signedInUser(server);
  const takeover = await post(owner.email, CALLBACK);
  assert.equal(takeover.status, 200);
  assert.match(await takeover.text(), /Ya existe una cuenta con este correo/);
});

test('password recovery: mail, code exchange with PASSWORD_RECOVERY, new password', async () => {
  const { email } = await signedInUser(server);
  const c = client(server);
  const redirectTo = `${server.site}/auth/callback?next=/auth/update-password`;
  const r = await c.auth.resetPasswordForEmail(email, { redirectTo });
  assert.equal(r.error, null);
  assert.deepEqual(r.data, {});
  const { location } = await follow(lastMail(server, email, 'recovery').link);
  assert.ok(location.startsWith(`${redirectTo}&code=`), location);
  const events = [];
  c.auth.onAuthStateChange((e) => events.push(e));
  const ex = await c.auth.exchangeCodeForSession(codeOf(location));
  assert.equal(ex.error, null);
  assert.equal(ex.data.redirectType, 'recovery');
  assert.ok(events.includes('PASSWORD_RECOVERY'));
  assert.equal((await c.auth.updateUser({ password: 'brand-new-1' })).error, null);
  assert.equal((await client(server).auth.signInWithPassword({ email, password: 'secret123' })).error.message, 'Invalid login credentials');
  assert.equal((await client(server).auth.signInWithPassword({ email, password: 'brand-new-1' })).error, null);

  const unknown = await client(server).auth.resetPasswordForEmail(uniqueEmail('nobody'), { redirectTo });
  assert.equal(unknown.error, null);
  const tooSoon = await client(server).auth.resetPasswordForEmail(email, { redirectTo });
  assert.equal(tooSoon.error.code, 'over_email_send_rate_limit');
});

test('requests without the public client key are refused', async () => {
  const r = await fetch(`${server.url}/auth/v1/settings`);
  assert.equal(r.status, 401);
  const w = await fetch(`${server.url}/auth/v1/settings`, { headers: { apikey: 'wrong' } });
  assert.equal(w.status, 401);
  const ok = await fetch(`${server.url}/auth/v1/settings`, { headers: { apikey: ANON_KEY } });
  assert.equal(ok.status, 200);
});

test('CORS for the app page origin exposes the API version header', async () => {
  const pre = await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
    method: 'OPTIONS',
    headers: { Origin: 'quorella://localhost', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'apikey, authorization, content-type, x-client-info, x-supabase-api-version' },
  });
  assert.ok(pre.status === 204 || pre.status === 200);
  assert.equal(pre.headers.get('access-control-allow-origin'), 'quorella://localhost');
  assert.match(pre.headers.get('access-control-allow-headers'), /x-supabase-api-version/);
  const r = await fetch(`${server.url}/auth/v1/token?grant_type=password`, {
    method: 'POST', headers: { Origin: 'quorella://localhost', apikey: ANON_KEY, 'content-type': 'application/json' },
    body: JSON.stringify({ email: 'nobody@example.test', password: 'x' }),
  });
  assert.equal(r.headers.get('access-control-allow-origin'), 'quorella://localhost');
  assert.match(r.headers.get('access-control-expose-headers'), /X-Supabase-Api-Version/i);
  const other = await fetch(`${server.url}/auth/v1/health`, { headers: { Origin: 'https://evil.example' } });
  assert.equal(other.headers.get('access-control-allow-origin'), null);
});
