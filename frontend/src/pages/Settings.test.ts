// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { act, createElement } from 'react';
import { MemoryRouter } from 'react-router-dom';
import { antdInJsdom, heldCalls, mountPoint } from '../test/domTesting';

const held = heldCalls();
vi.mock('../api/http', async (original) => ({
  ...(await original<object>()),
  api: { post: (path: string, body?: undefined) => held.post(path, body) },
}));

import '../i18n';
import Settings from './Settings';

antdInJsdom();
const page = mountPoint();

const open = async (tab: string) => {
  await page.render(createElement(MemoryRouter, { initialEntries: [`/settings?tab=${tab}`] }, createElement(Settings)));
};
const answer = async (path: string, value: unknown, fail = false) => {
  const c = held.calls.filter((x) => x.path === path).pop();
  if (!c) throw new Error(`no call to ${path}; calls: ${held.calls.map((x) => x.path).join(', ')}`);
  await act(async () => (fail ? c.reject(new Error('stored settings unreadable')) : c.resolve(value)));
};
const button = (text: string) =>
  [...page.host.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;
const byTestId = (id: string) => page.host.querySelector(`[data-testid="${id}"]`) as HTMLElement;
// What the user can act on in each tab: every one must wait for the stored values.
const blocked = {
  save: () => button('Save').disabled,
  addProvider: () => button('Add provider').disabled,
  recorderSelect: () => !!byTestId('recorder-provider').closest('.ant-select-disabled'),
  channelSwitch: () => (byTestId('channel-email') as HTMLButtonElement).disabled,
  smtpHost: () => (page.host.querySelector('#email_smtpHost') as HTMLInputElement).disabled,
  externalAccess: () => (byTestId('external-access') as HTMLButtonElement).disabled,
};

const TABS: { tab: string; load: string; stored: unknown; controls: (keyof typeof blocked)[] }[] = [
  {
    tab: 'ai',
    load: '/ai/GetConfig',
    stored: { openai: { apiKey: 'k', model: 'm' } },
    controls: ['addProvider', 'save'],
  },
  { tab: 'recorder', load: '/ai/GetRecorderProvider', stored: 'openai', controls: ['recorderSelect', 'save'] },
  {
    tab: 'notification',
    load: '/action/GetActionConfig',
    stored: { email: { enabled: true, smtpHost: 'smtp.example' } },
    controls: ['channelSwitch', 'smtpHost', 'save'],
  },
  {
    tab: 'approval',
    load: '/localResourceApproval/GetSecurityConfig',
    stored: { allowExternalFileAccess: true },
    controls: ['externalAccess'],
  },
];

// The first render of the antd tables is slow in jsdom.
describe('a settings tab', () => {
  it.each(TABS)(
    '$tab: no edit or save before the stored values arrive, nor after they failed',
    async ({ tab, load, stored, controls }) => {
      await open(tab);
      for (const c of controls) expect(blocked[c](), `${c} while loading`).toBe(true);
      await answer(load, stored);
      for (const c of controls) expect(blocked[c](), `${c} once loaded`).toBe(false);

      page.remount();
      held.calls = [];
      await open(tab);
      await answer(load, null, true);
      expect(byTestId('unavailable')).not.toBeNull();
      for (const c of controls) expect(blocked[c](), `${c} after a failed load`).toBe(true);
    },
  );

  it('keeps a provider added after the load, and takes no edit while its save is read back', async () => {
    await open('ai');
    await answer('/ai/GetConfig', { openai: { apiKey: 'k' } });
    await act(async () => button('Add provider').click());
    const names = () => [...page.host.querySelectorAll<HTMLInputElement>('[data-testid="provider-name"]')];
    expect(names().map((i) => i.value)).toEqual(['openai', '']);
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    await act(async () => {
      setter.call(names()[1], 'local');
      names()[1].dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => button('Save').click());
    const saved = held.calls.find((c) => c.path === '/ai/SaveConfig');
    expect(saved?.body).toEqual({ configs: { openai: { apiKey: 'k' }, local: {} } });
    await answer('/ai/SaveConfig', null);
    expect(blocked.addProvider()).toBe(true);
    expect(names().every((i) => i.disabled)).toBe(true);
    await answer('/ai/GetConfig', { openai: { apiKey: 'k' }, local: {} });
    expect(blocked.addProvider()).toBe(false);
    expect(names().map((i) => i.value)).toEqual(['openai', 'local']);
  });

  // The stored values land in one render and fill the form in an effect
  // after it: a Save pressed the moment the button is enabled sends them.
  it.each([
    {
      tab: 'ai',
      load: '/ai/GetConfig',
      stored: { openai: { apiKey: 'k' } },
      save: '/ai/SaveConfig',
      sent: { configs: { openai: { apiKey: 'k' } } },
    },
    {
      tab: 'recorder',
      load: '/ai/GetRecorderProvider',
      stored: 'openai',
      save: '/ai/SaveRecorderProvider',
      sent: { provider: 'openai' },
    },
  ])(
    '$tab: a Save pressed as soon as it is enabled sends the stored values',
    async ({ tab, load, stored, save, sent }) => {
      await open(tab);
      held.calls
        .filter((c) => c.path === load)
        .pop()!
        .resolve(stored);
      // Outside act: React renders and runs its effects as in a browser.
      while (button('Save').disabled) await new Promise((r) => setTimeout(r, 0));
      button('Save').click();
      await act(async () => {});
      expect(held.calls.find((c) => c.path === save)?.body).toEqual(sent);
    },
  );

  it('stores how many runs of each task keep their step files', async () => {
    await open('approval');
    await answer('/localResourceApproval/GetSecurityConfig', { allowExternalFileAccess: false });
    const input = () => byTestId('runs-kept').querySelector('input') ?? (byTestId('runs-kept') as HTMLInputElement);
    expect(input().disabled, 'before the stored value').toBe(true);
    await answer('/system/GetRunFilesConfig', {
      runsKeptPerTask: 100,
      defaultRunsKeptPerTask: 100,
      maxRunsKeptPerTask: 100000,
    });
    expect(input().value).toBe('100');
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    await act(async () => {
      setter.call(input(), '5');
      input().dispatchEvent(new Event('input', { bubbles: true }));
    });
    await act(async () => (byTestId('runs-kept-save') as HTMLButtonElement).click());
    expect(held.calls.find((c) => c.path === '/system/SetRunFilesConfig')?.body).toEqual({ runsKeptPerTask: 5 });
  });

  // The notice of a save on one tab is still up when the user saves on the
  // next: "Saved" on screen must mean the save just asked for was stored.
  it('says Saved only once the save just asked for is stored', async () => {
    const saidSaved = () =>
      [...document.querySelectorAll('.ant-message-notice')].some((n) => n.textContent === 'Saved');
    await open('ai');
    await answer('/ai/GetConfig', {});
    await act(async () => button('Save').click());
    await answer('/ai/SaveConfig', null);
    await answer('/ai/GetConfig', {});
    expect(saidSaved()).toBe(true);

    await act(async () =>
      (
        [...page.host.querySelectorAll('.ant-tabs-tab-btn')].find(
          (b) => b.textContent === 'Notifications',
        ) as HTMLElement
      ).click(),
    );
    await answer('/action/GetActionConfig', {});
    await act(async () => byTestId('channel-wechat').click());
    await act(async () => button('Save').click());
    const saved = held.calls.find((c) => c.path === '/action/SaveActionConfig');
    expect((saved?.body as { configs: Record<string, unknown> } | undefined)?.configs.wechat).toEqual({
      enabled: true,
    });
    expect(saidSaved(), 'while the save is on its way').toBe(false);
    await answer('/action/SaveActionConfig', null);
    expect(saidSaved()).toBe(true);
  });
});
