// @vitest-environment node
import { createHmac } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { hmacSha256Hex, isProgramProof, newChallenge, pageAnswer, pageKeyOf } from './digest';

describe('the keyed digest', () => {
  it('is HMAC-SHA256 as the standard gives it', () => {
    expect(hmacSha256Hex('Jefe', 'what do ya want for nothing?')).toBe(
      '5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843',
    );
  });

  // Lengths around the block's padding edges, keys past one block, text
  // outside ASCII: where a hand-written digest goes wrong.
  it.each([
    ['', ''],
    ['k', 'a'.repeat(55)],
    ['k', 'a'.repeat(56)],
    ['k', 'a'.repeat(64)],
    ['k'.repeat(64), 'b'.repeat(119)],
    ['k'.repeat(65), 'message'],
    ['ключ', 'naïve 日本 ✓'],
    ['0123456789abcdef0123456789abcdef', 'c'.repeat(1000)],
  ])('matches node for a key of %#', (key, message) => {
    expect(hmacSha256Hex(key, message)).toBe(createHmac('sha256', key).update(message).digest('hex'));
  });

  it('gives the page key the program makes from the same token', () => {
    expect(pageKeyOf('0123456789abcdef0123456789abcdef')).toBe(
      'a14040ca4933b6a65ee93b7548f78dfa8c3b02a21077c9f66761dd08313b7a75',
    );
  });

  it("takes only the program's answer to this challenge under this key", () => {
    const key = pageKeyOf('0123456789abcdef0123456789abcdef');
    const challenge = newChallenge();
    expect(challenge).toMatch(/^[0-9a-f]{64}$/);
    expect(newChallenge()).not.toBe(challenge);
    const proof = createHmac('sha256', key).update(`velk-agent program proof\n${challenge}`).digest('hex');
    expect(isProgramProof(key, challenge, proof)).toBe(true);
    expect(isProgramProof(key, newChallenge(), proof)).toBe(false);
    expect(isProgramProof(pageKeyOf('f'.repeat(32)), challenge, proof)).toBe(false);
    // The page's own answer to the same text is no proof.
    expect(isProgramProof(key, challenge, pageAnswer(key, challenge))).toBe(false);
    expect(isProgramProof('', challenge, proof)).toBe(false);
    expect(isProgramProof(key, challenge, undefined)).toBe(false);
  });
});
