// The settings view against the in-process fake host, with a back end whose answers each test can
// change: the model downloads stay open until the test ends them, the service's answers to
// `api_request` come from a table of paths.
import { createApp, nextTick, type App as VueApp, type Component } from 'vue';
import { installFakeHost, type FakeHost } from '@/host/testing/fakeHost';
import { clearPlatformCapabilitiesCache } from '@/lib/usePlatformCapabilities';
import { capabilities, settle } from './fakeAudio';

export interface Deferred {
  resolve: (value?: unknown) => void;
  reject: (reason: unknown) => void;
}

export class SettingsHarness {
  readonly host: FakeHost;
  readonly root: HTMLElement;
  /** The open download calls, by command. */
  readonly downloads = new Map<string, Deferred>();
  /** Bodies of the service by "METHOD path"; a function may throw to fail the transport. */
  readonly service = new Map<string, unknown | (() => unknown)>();
  modelStatus = { state: 'not_downloaded', version: null as string | null, llmReady: false };
  private app: VueApp | undefined;

  constructor(label = 'settings') {
    clearPlatformCapabilitiesCache();
    this.host = installFakeHost(label);
    this.host.windows = ['main', label];
    this.host
      .handle('platform_capabilities', () => capabilities(true))
      .handle('check_session', () => null)
      .handle('auto_record_supported', () => true)
      .handle('request_screen_capture_permission', () => true)
      .handle('update_get_state', () => ({
        last_check_unix: null,
        latest_known: null,
        auto_check_enabled: true,
        skipped_version: null,
        snoozed_until_unix: null,
      }))
      .handle('local_model_status', () => ({ ...this.modelStatus }))
      .handle('get_vault_dir', () => '/home/user/vault')
      .handle('set_vault_dir', () => null)
      .handle('sign_out', () => null)
      .handle('cancel_google_sign_in', () => null)
      .handle('api_request', (args: { method: string; path: string }) => {
        const answer = this.service.get(`${args.method} ${args.path}`);
        if (answer === undefined) return { status: 404, data: { error: 'no route' } };
        return typeof answer === 'function' ? (answer as () => unknown)() : answer;
      });
    for (const cmd of ['download_local_stt', 'download_local_llm']) {
      this.host.handle(cmd, () => new Promise((resolve, reject) => this.downloads.set(cmd, { resolve, reject })));
    }
    document.body.innerHTML = '<div id="app"></div>';
    this.root = document.getElementById('app')!;
  }

  async mount(view: Component) {
    this.app = createApp(view);
    this.app.mount(this.root);
    await this.settle();
  }

  unmount() {
    this.app?.unmount();
    this.app = undefined;
  }

  async settle() {
    await settle();
    await nextTick();
  }

  $(selector: string): HTMLElement | null {
    return this.root.querySelector<HTMLElement>(selector);
  }

  $$(selector: string): HTMLElement[] {
    return [...this.root.querySelectorAll<HTMLElement>(selector)];
  }

  text(selector: string): string | undefined {
    return this.$(selector)?.textContent?.trim();
  }

  /** The page-wide click on whatever matches first. */
  async click(selector: string) {
    const element = this.$(selector);
    if (!element) throw new Error(`nothing matches ${selector}`);
    element.click();
    await this.settle();
  }

  /** A click with the pointer: the press, the release, then the click. */
  async pointerClick(selector: string) {
    const element = this.$(selector);
    if (!element) throw new Error(`nothing matches ${selector}`);
    for (const type of ['mousedown', 'mouseup']) element.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, button: 0 }));
    element.click();
    await this.settle();
  }

  /** A button by its visible text. */
  button(text: string): HTMLButtonElement | undefined {
    return this.$$('button').find((b) => b.textContent?.trim() === text) as HTMLButtonElement | undefined;
  }

  async press(text: string) {
    const button = this.button(text);
    if (!button) throw new Error(`no button "${text}"`);
    button.click();
    await this.settle();
  }

  async key(element: Element, key: string) {
    element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    await this.settle();
  }

  /** A switch by its accessible name, flipped as a user would. */
  async flip(label: string) {
    const input = this.$(`input[aria-label="${label}"]`) as HTMLInputElement | null;
    if (!input) throw new Error(`no switch "${label}"`);
    input.checked = !input.checked;
    input.dispatchEvent(new Event('change', { bubbles: true }));
    await this.settle();
  }

  checked(label: string): boolean | undefined {
    return (this.$(`input[aria-label="${label}"]`) as HTMLInputElement | null)?.checked;
  }

  /** Makes writes of one settings key fail, leaving the others working. */
  failStoreWrites(key: string) {
    this.host.handle('plugin:store|set', (args: { key: string; value: unknown }) => {
      if (args.key === key) throw 'disk full';
      this.host.store().set(args.key, args.value);
      return null;
    });
  }

  finishDownload(cmd: 'download_local_stt' | 'download_local_llm', failure?: unknown) {
    const open = this.downloads.get(cmd);
    if (!open) throw new Error(`${cmd} is not running`);
    this.downloads.delete(cmd);
    if (failure === undefined) open.resolve(null);
    else open.reject(failure);
  }

  emittedNames(): string[] {
    return this.host.emitted.map((e) => e.event);
  }
}
