import { createRouter, createWebHashHistory, type RouteRecordRaw, type RouterHistory } from 'vue-router';

// One route per window kind; the back end picks the route when it opens a window, and no view
// navigates elsewhere. Each view is fetched the first time its route is visited, together with
// the shared modules it imports.
export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'Bootstrap', component: () => import('./views/BootstrapView.vue') },
  { path: '/onboarding', name: 'Onboarding', component: () => import('./views/OnboardingView.vue') },
  { path: '/waveform', name: 'Waveform', component: () => import('./views/WaveformView.vue') },
  { path: '/settings', name: 'Settings', component: () => import('./views/SettingsView.vue') },
  { path: '/update', name: 'Update', component: () => import('./views/UpdateView.vue') },
  { path: '/meeting-picker', name: 'MeetingPicker', component: () => import('./views/MeetingPickerView.vue') },
  { path: '/meeting-prompt', name: 'MeetingPrompt', component: () => import('./views/MeetingPromptView.vue') },
  { path: '/silence-prompt', name: 'SilencePrompt', component: () => import('./views/SilencePromptView.vue') },
  { path: '/library', name: 'Library', component: () => import('./views/LibraryView.vue') },
];

/** The page's router: hash history, so the document is always index.html and the route follows "#". */
export function createAppRouter(history: RouterHistory = createWebHashHistory()) {
  return createRouter({ history, routes });
}
