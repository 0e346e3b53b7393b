import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { createApp, nextTick, type Component } from 'vue';

import { installFakeHost, removeFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import MeetingPromptView from '@/views/MeetingPromptView.vue';
import SilencePromptView from '@/views/SilencePromptView.vue';

let host: FakeHost;
let root: HTMLElement;

async function mount(view: Component, hash: string, label: string) {
  host = installFakeHost(label);
  for (const cmd of [
    'resolve_meeting_prompt',
    'resolve_meeting_switch_prompt',
    'resolve_silence_prompt',
    'resize_meeting_prompt',
    'resize_meeting_switch_prompt',
    'resize_silence_prompt',
  ])
    host.handle(cmd, () => null);
  window.location.hash = hash;
  root = document.createElement('div');
  document.body.appendChild(root);
  createApp(view).mount(root);
  await nextTick();
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
const button = (selector: string) => root.querySelector<HTMLButtonElement>(selector)!;
const commands = () => host.calls.map((c) => [c.cmd, c.args]);

beforeEach(() => {
  document.body.innerHTML = '';
});
afterEach(() => removeFakeHost());

describe.each([
  {
    name: 'meeting prompt, start',
    view: MeetingPromptView,
    hash: '#/meeting-prompt?seconds=10&subtitle=Weekly+sync',
    label: 'meeting-prompt',
    texts: ['Meeting started', 'Weekly sync', 'Take notes'],
    answer: 'resolve_meeting_prompt',
    key: 'record',
    resize: 'resize_meeting_prompt',
    menu: 'Dismiss',
  },
  {
    name: 'meeting prompt, switch',
    view: MeetingPromptView,
    hash: '#/meeting-prompt?seconds=30&mode=switch',
    label: 'meeting-switch-prompt',
    texts: ['Meeting started', 'Take notes'],
    answer: 'resolve_meeting_switch_prompt',
    key: 'switch',
    resize: 'resize_meeting_switch_prompt',
    menu: 'Keep recording',
  },
  {
    name: 'silence prompt',
    view: SilencePromptView,
    hash: '#/silence-prompt?seconds=60',
    label: 'silence-prompt',
    texts: ['Meeting is silent', 'Stop recording'],
    answer: 'resolve_silence_prompt',
    key: 'stop',
    resize: 'resize_silence_prompt',
    menu: 'Dismiss',
  },
])('$name', (c) => {
  it('shows its texts and the countdown of its address', async () => {
    await mount(c.view, c.hash, c.label);
    for (const text of c.texts) expect(root.textContent).toContain(text);
    const seconds = new URLSearchParams(c.hash.split('?')[1]).get('seconds');
    expect(root.querySelector<HTMLElement>('.countdown-fill')!.style.animationDuration).toBe(`${seconds}s`);
  });

  it('answers true from the main button, then closes its window', async () => {
    await mount(c.view, c.hash, c.label);
    button('.split-main').click();
    await flush();
    expect(commands()).toEqual([
      [c.answer, { [c.key]: true }],
      ['plugin:window|close', { label: c.label }],
    ]);
  });

  it('answers false from the close mark and from the menu entry, resizing while the menu is open', async () => {
    await mount(c.view, c.hash, c.label);
    button('.dismiss').click();
    await flush();
    button('.split-chevron').click();
    await flush();
    expect(button('.split-chevron').getAttribute('aria-expanded')).toBe('true');
    expect(button('.secondary-btn').textContent!.trim()).toBe(c.menu);
    button('.secondary-btn').click();
    await flush();
    expect(commands()).toEqual([
      [c.answer, { [c.key]: false }],
      ['plugin:window|close', { label: c.label }],
      [c.resize, { expanded: true }],
      [c.answer, { [c.key]: false }],
      ['plugin:window|close', { label: c.label }],
    ]);
  });

  it('keeps its window when the answer fails', async () => {
    await mount(c.view, c.hash, c.label);
    host.handle(c.answer, () => {
      throw 'Command failed';
    });
    button('.split-main').click();
    await flush();
    expect(commands()).toEqual([[c.answer, { [c.key]: true }]]);
  });
});

it('start mode without a subtitle shows the default line; switch mode shows none', async () => {
  await mount(MeetingPromptView, '#/meeting-prompt?seconds=abc', 'meeting-prompt');
  expect(root.querySelector('.subtitle')!.textContent).toBe('vorn can take notes for you.');
  expect(root.querySelector<HTMLElement>('.countdown-fill')!.style.animationDuration).toBe('10s');
  removeFakeHost();
  document.body.innerHTML = '';
  await mount(MeetingPromptView, '#/meeting-prompt?mode=switch', 'meeting-switch-prompt');
  expect(root.querySelector('.subtitle')).toBeNull();
});
