// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { act, createElement } from 'react';
import { mountPoint } from '../test/domTesting';
import { saveToken } from '../storage';
import { AuthProvider, useAuth } from './auth';

const page = mountPoint();
const cloudToken = `x.${btoa(JSON.stringify({ email: 'a@b.c' }))}.y`;
const localToken = '0123456789abcdef0123456789abcdef';

let seen: ReturnType<typeof useAuth>;
function Probe() {
  seen = useAuth();
  return null;
}

// The program refuses a token in two ways, an answer of 401 and an event on
// the socket; the first to arrive signs the user out, so either must tell
// the sign-in page why.
describe('a refused token', () => {
  it.each([
    { who: 'a cloud sign-in', token: cloudToken, expired: true },
    { who: 'the local sign-in', token: localToken, expired: false },
  ])("signs $who out, and says it expired when it was the cloud's: $expired", async ({ token, expired }) => {
    saveToken(token);
    await page.render(createElement(AuthProvider, null, createElement(Probe)));
    expect(seen.token).toBe(token);
    await act(async () => window.dispatchEvent(new Event('auth-required')));
    expect(seen.token).toBe('');
    expect(seen.expired).toBe(expired);

    await act(async () => seen.signIn(token));
    expect(seen.expired).toBe(false);
    await act(async () => seen.signOut());
    expect(seen.expired).toBe(false);
  });
});
