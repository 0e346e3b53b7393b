import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApp, nextTick, type App as VueApp } from 'vue';
import { createWebHashHistory } from 'vue-router';
import App from '@/App.vue';
import { createAppRouter, routes } from '@/router';

const table: [path: string, name: string, view: string][] = [
  ['/', 'Bootstrap', 'BootstrapView'],
  ['/onboarding', 'Onboarding', 'OnboardingView'],
  ['/waveform', 'Waveform', 'WaveformView'],
  ['/settings', 'Settings', 'SettingsView'],
  ['/update', 'Update', 'UpdateView'],
  ['/meeting-picker', 'MeetingPicker', 'MeetingPickerView'],
  ['/meeting-prompt', 'MeetingPrompt', 'MeetingPromptView'],
  ['/silence-prompt', 'SilencePrompt', 'SilencePromptView'],
  ['/library', 'Library', 'LibraryView'],
];

describe('route table', () => {
  it('has exactly the nine routes', () => {
    expect(routes.map((r) => [r.path, r.name])).toEqual(table.map(([path, name]) => [path, name]));
  });

  it.each(table)('%s is %s, loading %s only when asked', async (path, name, view) => {
    const route = routes.find((r) => r.path === path)!;
    expect(route.name).toBe(name);
    // A loader function, not the component itself: the view is fetched on the first visit.
    expect(typeof route.component).toBe('function');
    const loaded = await (route.component as () => Promise<{ default: { name: string } }>)();
    expect(loaded.default.name).toBe(view);
  });
});

describe('a window showing its route', () => {
  let app: VueApp | undefined;
  let root: HTMLElement;

  beforeEach(() => {
    document.body.innerHTML = '<div id="app"></div>';
    root = document.getElementById('app')!;
  });

  afterEach(() => {
    app?.unmount();
    app = undefined;
    window.location.hash = '';
    vi.restoreAllMocks();
  });

  async function openWindow(hash: string) {
    window.location.hash = hash;
    const router = createAppRouter(createWebHashHistory());
    app = createApp(App).use(router);
    app.mount(root);
    await router.isReady();
    await nextTick();
    return router;
  }

  it.each([
    ['#/', 'Bootstrap', '[data-view="bootstrap"]'],
    ['#/settings', 'Settings', 'main.settings'],
    ['#/meeting-picker?defaultMeetingId=12', 'MeetingPicker', 'main.picker'],
  ])('%s mounts %s', async (hash, name, selector) => {
    const router = await openWindow(hash);
    expect(router.currentRoute.value.name).toBe(name);
    expect(root.querySelector(selector)).not.toBeNull();
  });

  it('hands the prompt its query', async () => {
    const router = await openWindow('#/meeting-prompt?seconds=30&mode=switch');
    expect(router.currentRoute.value.name).toBe('MeetingPrompt');
    expect(router.currentRoute.value.query).toEqual({ seconds: '30', mode: 'switch' });
    // The switch mode of the meeting prompt: its title and main button, no subtitle line.
    expect(root.querySelector('.title')?.textContent).toBe('Meeting started');
    expect(root.querySelector('.split-main')?.textContent).toBe('Take notes');
    expect(root.querySelector('.subtitle')).toBeNull();
  });

  it('renders nothing for an address outside the table', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const router = await openWindow('#/nowhere');
    expect(router.currentRoute.value.matched).toHaveLength(0);
    expect(root.textContent).toBe('');
  });
});
