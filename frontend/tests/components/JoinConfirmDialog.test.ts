import { afterEach, describe, expect, it } from 'vitest';
import { createApp, defineComponent, h, nextTick, type App as VueApp } from 'vue';
import JoinConfirmDialog, { useJoinConfirm } from '@/components/JoinConfirmDialog.vue';

let app: VueApp | undefined;

afterEach(() => {
  app?.unmount();
  app = undefined;
  document.body.innerHTML = '';
});

// A page that uses the dialog the way the picker and the library do.
function mountWithController() {
  const controller = useJoinConfirm();
  const Page = defineComponent(
    () => () => h(JoinConfirmDialog, { open: controller.open.value, onConfirm: controller.confirm, onCancel: controller.cancel }),
  );
  const root = document.createElement('div');
  document.body.appendChild(root);
  app = createApp(Page);
  app.mount(root);
  return { controller, root };
}

describe('useJoinConfirm', () => {
  it('settles each request once, and a newer request answers the older one with false', async () => {
    const { requestConfirm, confirm, cancel, open } = useJoinConfirm();
    expect(open.value).toBe(false);
    const first = requestConfirm();
    const second = requestConfirm();
    expect(await first).toBe(false);
    expect(open.value).toBe(true);
    confirm();
    expect(await second).toBe(true);
    expect(open.value).toBe(false);
    const third = requestConfirm();
    cancel();
    confirm(); // nothing pending any more
    expect(await third).toBe(false);
  });
});

describe('JoinConfirmDialog', () => {
  it('shows nothing while closed', () => {
    const { root } = mountWithController();
    expect(root.querySelector('.qir-confirm')).toBeNull();
  });

  it('shows the question as a labelled modal dialog', async () => {
    const { controller, root } = mountWithController();
    void controller.requestConfirm();
    await nextTick();
    const dialog = root.querySelector('.qir-confirm')!;
    expect(dialog.getAttribute('role')).toBe('dialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(dialog.getAttribute('aria-labelledby')).toBe('qir-confirm-title');
    expect(root.querySelector('#qir-confirm-title')?.textContent).toBe('Qir is joining this meeting');
    expect(root.querySelector('.qir-confirm__body')?.textContent).toBe(
      'Qir is scheduled to join this meeting and take notes. Do you still want to record?',
    );
    expect([...root.querySelectorAll('.qir-confirm__actions button')].map((b) => [b.className, b.textContent])).toEqual([
      ['secondary-btn', 'Cancel'],
      ['primary-btn', 'Record anyway'],
    ]);
  });

  it.each([
    ['Record anyway', '.primary-btn', true],
    ['Cancel', '.secondary-btn', false],
    ['a click beside the card', '.qir-confirm', false],
  ])('%s answers %s and closes the dialog', async (_name, selector, answer) => {
    const { controller, root } = mountWithController();
    const asked = controller.requestConfirm();
    await nextTick();
    root.querySelector<HTMLElement>(selector)!.click();
    expect(await asked).toBe(answer);
    await nextTick();
    expect(root.querySelector('.qir-confirm')).toBeNull();
  });

  it('a click on the card itself does not cancel', async () => {
    const { controller, root } = mountWithController();
    let settled = false;
    void controller.requestConfirm().then(() => (settled = true));
    await nextTick();
    root.querySelector<HTMLElement>('.qir-confirm__card')!.click();
    root.querySelector<HTMLElement>('.qir-confirm__body')!.click();
    await nextTick();
    expect(settled).toBe(false);
    expect(root.querySelector('.qir-confirm')).not.toBeNull();
  });
});
