// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { KeyRefusedError, NoPageKeyError, ProgramDownError, ProgramSession } from './session';
import { FakeProgram, LOCAL_TOKEN, pageKeyFor } from '../test/fakeProgram';

function sessionWith(fake: FakeProgram, pageKey = pageKeyFor(LOCAL_TOKEN)) {
  let key = pageKey;
  const session = new ProgramSession(
    () => 'http://127.0.0.1:6868',
    () => key,
    fake.fetch,
  );
  const states: string[] = [];
  session.onState((s) => states.push(s));
  return { session, states, setKey: (k: string) => (key = k) };
}

describe("the page's session with the program", () => {
  it('opens once the program has proven itself, and the page key never travels', async () => {
    const fake = new FakeProgram();
    const { session, states } = sessionWith(fake);
    const [a, b] = await Promise.all([session.ensure(), session.ensure()]);
    expect(a).toMatch(/^[0-9a-f]{64}$/);
    expect(b).toBe(a);
    expect(fake.routes()).toEqual(['/api/prove', '/api/session']);
    expect(states).toEqual(['running']);
    expect(fake.everything()).not.toContain(pageKeyFor(LOCAL_TOKEN));
    expect(fake.everything()).not.toContain(LOCAL_TOKEN);
    expect(await session.ensure()).toBe(a);
    expect(fake.seen).toHaveLength(2);
  });

  it('sends a stranger on the port nothing but a challenge, and says the program is not running', async () => {
    const fake = new FakeProgram();
    fake.squatter = true;
    const { session, states } = sessionWith(fake);
    await expect(session.ensure()).rejects.toBeInstanceOf(ProgramDownError);
    expect(fake.routes()).toEqual(['/api/prove']);
    expect(Object.keys(JSON.parse(fake.seen[0].body))).toEqual(['challenge']);
    expect(fake.seen[0].authorization).toBe('');
    expect(states).toEqual(['down']);
  });

  it.each([
    ['nothing listens', (f: FakeProgram) => (f.down = true), ProgramDownError, 'down'],
    ['another token', (f: FakeProgram) => (f.token = 'f'.repeat(32)), ProgramDownError, 'down'],
    ['the answer is refused', (f: FakeProgram) => f.sessionStatuses.push(401), KeyRefusedError, 'refused'],
  ])('%s: fails with the reason', async (_what, arrange, error, state) => {
    const fake = new FakeProgram();
    arrange(fake);
    const { session, states } = sessionWith(fake);
    await expect(session.ensure()).rejects.toBeInstanceOf(error);
    expect(states).toEqual([state]);
  });

  it('asks again once when the program let the nonce go, and not for ever', async () => {
    const fake = new FakeProgram();
    fake.sessionStatuses.push(410);
    const { session } = sessionWith(fake);
    await expect(session.ensure()).resolves.toMatch(/^[0-9a-f]{64}$/);
    expect(fake.routes()).toEqual(['/api/prove', '/api/session', '/api/prove', '/api/session']);

    const stubborn = new FakeProgram();
    stubborn.sessionStatuses.push(410, 410, 410);
    await expect(sessionWith(stubborn).session.ensure()).rejects.toBeInstanceOf(ProgramDownError);
    expect(stubborn.routes()).toHaveLength(4);
  });

  it('without a page key asks nothing; a forgotten session is proven afresh', async () => {
    const fake = new FakeProgram();
    const { session, setKey, states } = sessionWith(fake, '');
    await expect(session.ensure()).rejects.toBeInstanceOf(NoPageKeyError);
    expect(fake.seen).toHaveLength(0);
    expect(states).toEqual([]);

    setKey(pageKeyFor(LOCAL_TOKEN));
    const first = await session.ensure();
    session.forget('some other key');
    expect(await session.ensure()).toBe(first);
    session.forget(first);
    const second = await session.ensure();
    expect(second).not.toBe(first);
    expect(fake.routes().filter((r) => r === '/api/prove')).toHaveLength(2);
  });
});
