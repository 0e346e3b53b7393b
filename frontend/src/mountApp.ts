// The application of every window but the hidden main one: the view framework and the router.
import { createApp } from 'vue';
import App from './App.vue';
import { createAppRouter } from './router';

export function mountApp() {
  createApp(App).use(createAppRouter()).mount('#app');
}
