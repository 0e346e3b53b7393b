import type { InjectionKey } from 'vue';
import type { RecorderPillOptions } from '@/recorder/useRecorderPill';

/** Lets a test hand the recorder window its own encoder and window operations. */
export const recorderPillOptionsKey: InjectionKey<RecorderPillOptions> = Symbol('recorderPillOptions');
