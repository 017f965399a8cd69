// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { Form, type FormInstance } from 'antd';
import { antdInJsdom, heldCalls, mountPoint } from '../test/domTesting';

const held = heldCalls();
vi.mock('../api/http', async (original) => ({
  ...(await original<object>()),
  api: { post: (path: string, body?: undefined) => held.post(path, body) },
}));

import '../i18n';
import RunTarget, { parseInputs } from './RunTarget';

antdInJsdom();
const page = mountPoint();

describe('parseInputs', () => {
  it.each([
    ['', {}],
    ['  ', {}],
    ['{"a": 1, "b": [2]}', { a: 1, b: [2] }],
  ])('reads %j', (text, want) => expect(parseInputs(text)).toEqual(want));

  it.each(['[1]', '3', 'null', '"x"', '{"a":'])('refuses %j: a run takes named inputs', (text) =>
    expect(() => parseInputs(text)).toThrow(),
  );
});

describe('RunTarget', () => {
  it('lets a saved run name a browser that is not connected now', async () => {
    let form: FormInstance | undefined;
    function Host() {
      const [f] = Form.useForm();
      form = f;
      return createElement(
        Form,
        { form: f },
        createElement(RunTarget, {
          open: true,
          profile: { name: 'clientName', label: 'Browser', placeholder: 'Any', anyName: true },
        }),
      );
    }
    await page.render(createElement(Host));
    const ask = held.calls.find((c) => c.path === '/task/GetConnectedClients');
    expect(ask).toBeDefined();
    await act(async () => ask!.resolve([{ name: 'Shop' }]));
    const input = page.host.querySelector('#clientName') as HTMLInputElement;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(input, 'Fake');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    expect(form!.getFieldValue('clientName')).toBe('Fake');
  });
});
