// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { mountPoint } from '../test/domTesting';
import { FakeProgram, LOCAL_TOKEN, pageKeyFor } from '../test/fakeProgram';
import { program } from '../api/http';
import { ws } from '../api/ws';
import { AuthProvider, useAuth } from './auth';

const page = mountPoint();
const CLOUD = `x.${btoa(JSON.stringify({ email: 'a@b.c' }))}.y`;

let seen: ReturnType<typeof useAuth>;
function Probe() {
  seen = useAuth();
  return null;
}

// No hub here: the provider's connection never opens.
class NoSocket {
  readyState = 0;
  close() {}
}

let fake: FakeProgram;
beforeEach(() => {
  localStorage.clear();
  program.forget();
  fake = new FakeProgram();
  vi.stubGlobal('fetch', vi.fn(fake.fetch));
  vi.stubGlobal('WebSocket', NoSocket);
});
afterEach(() => {
  ws.disconnect();
  vi.unstubAllGlobals();
});

const settle = () => act(async () => new Promise((r) => setTimeout(r, 20)));
const stored = () => Object.fromEntries(Object.entries(localStorage));

describe("the page's sign-in", () => {
  it("keeps only the page key of an earlier version's tokens, and learns the cloud account from the program", async () => {
    localStorage.setItem('velk_auth_token', CLOUD);
    localStorage.setItem('velk_local_token', LOCAL_TOKEN);
    fake.data = { signedIn: true, email: 'a@b.c', role: 'user', expiresAt: 4102444800000 };
    await page.render(createElement(AuthProvider, null, createElement(Probe)));
    await act(async () => void (await program.ensure()));
    await settle();
    expect(stored()).toEqual({ velk_page_key: pageKeyFor(LOCAL_TOKEN) });
    expect(seen.program).toBe('running');
    expect(seen.account).toEqual({ email: 'a@b.c', role: 'user', expiresAt: 4102444800000, local: false });
    expect(fake.everything()).not.toContain(LOCAL_TOKEN);
    expect(fake.everything()).not.toContain(CLOUD);
  });

  it('signs out of the cloud through the program, keeping the local sign-in; then out of that too', async () => {
    await page.render(createElement(AuthProvider, null, createElement(Probe)));
    await act(async () => seen.signIn(LOCAL_TOKEN));
    expect(stored()).toEqual({ velk_page_key: pageKeyFor(LOCAL_TOKEN) });
    await act(async () => seen.signedInToCloud({ signedIn: true, email: 'a@b.c', role: '', expiresAt: null }));
    expect(seen.account?.local).toBe(false);

    fake.data = { signedIn: false, email: '', role: '', expiresAt: null };
    await act(async () => seen.signOut(true));
    await settle();
    expect(fake.routes()).toContain('/api/v1/auth/Logout');
    expect(seen.account?.local).toBe(true);
    expect(seen.expired).toBe(true);
    expect(seen.signedIn).toBe(true);

    await act(async () => seen.signOut());
    expect(seen.signedIn).toBe(false);
    expect(seen.account).toBe(null);
    expect(stored()).toEqual({});
  });

  it('a program that does not take the page key signs the page out; one that is down does not', async () => {
    localStorage.setItem('velk_page_key', pageKeyFor(LOCAL_TOKEN));
    fake.down = true;
    await page.render(createElement(AuthProvider, null, createElement(Probe)));
    await act(async () => void (await program.ensure().catch(() => undefined)));
    await settle();
    expect(seen.program).toBe('down');
    expect(seen.signedIn).toBe(true);

    fake.down = false;
    fake.sessionStatuses.push(401);
    await act(async () => void (await program.ensure().catch(() => undefined)));
    await settle();
    expect(seen.program).toBe('refused');
    expect(seen.signedIn).toBe(false);
    expect(stored()).toEqual({});
  });
});
