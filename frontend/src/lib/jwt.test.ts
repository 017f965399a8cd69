// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { localTokenIn } from './jwt';

const TOKEN = '0123456789abcdef0123456789abcdef';

describe('the local token in a pasted address', () => {
  it.each([
    [`http://127.0.0.1:9345/#/token/${TOKEN}`, TOKEN],
    [`VELK Agent UI: http://127.0.0.1:9345/#/token/${TOKEN}\n`, TOKEN],
    [`http://localhost:9345/#/token/${TOKEN}?r=%2Ftask%2Fab12`, TOKEN],
    [`  ${TOKEN}  `, TOKEN],
    // Not the local token: a cloud token, a cut or longer one, other letters.
    ['http://127.0.0.1:9345/#/token/eyJhbGciOiJIUzI1NiJ9.e30.sig', ''],
    [`http://127.0.0.1:9345/#/token/${TOKEN.slice(1)}`, ''],
    [`http://127.0.0.1:9345/#/token/${TOKEN}0`, ''],
    [TOKEN.toUpperCase(), ''],
    ['http://127.0.0.1:9345/', ''],
    ['', ''],
  ])('%j gives %j', (text, want) => {
    expect(localTokenIn(text)).toBe(want);
  });
});
