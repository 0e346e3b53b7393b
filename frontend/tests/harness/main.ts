import { createApp } from 'vue';
import '@/styles/global.css';
import DetailHarness from './DetailHarness.vue';

createApp(DetailHarness).mount('#app');
