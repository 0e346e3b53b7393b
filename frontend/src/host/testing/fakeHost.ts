// An in-process stand-in for the desktop host's injected object, for unit tests of the page.
// It keeps the host's rules: commands reject with plain error texts, listeners are callbacks
// registered through transformCallback, a store is one set of values per file name, and an
// event sent to one window reaches only that window's listeners.
import type { HostTarget } from '../event';
import type { VornInternals } from '../internals';

export interface FakeCall {
  cmd: string;
  /** The argument object exactly as the page passed it (undefined for no arguments). */
  args: unknown;
}

export interface FakeEmit {
  event: string;
  payload: unknown;
  /** null: sent to every window. */
  target: HostTarget | null;
}

/**
 * Answers one command; throw (or reject with) a string to fail it with that text. The argument
 * is `any` because each test's handler names the argument shape of its own command.
 */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type FakeHandler = (args: any) => unknown;

// eslint-disable-next-line @typescript-eslint/no-explicit-any -- the host's facilities read their own argument shapes
type FacilityArgs = Record<string, any>;

interface Listener {
  event: string;
  target: HostTarget;
  callbackId: number;
}

export class FakeHost implements VornInternals {
  /** Every command the page called, in order. */
  readonly calls: FakeCall[] = [];
  /** Every event the page sent. */
  readonly emitted: FakeEmit[] = [];
  /** The store files by name; each is one map shared by every handle on that file. */
  readonly stores = new Map<string, Map<string, unknown>>();
  /** What the next folder or file dialog returns (null: the user cancelled). */
  dialogAnswer: unknown = null;
  /** Labels that `get_all_windows` returns. */
  windows: string[];

  private readonly handlers = new Map<string, FakeHandler>();
  private readonly callbacks = new Map<number, { fn: (payload: unknown) => void; once: boolean }>();
  private readonly listeners = new Map<number, Listener>();
  private readonly storeIds: string[] = [];
  private nextId = 1;

  constructor(readonly label = 'main') {
    this.windows = [label];
  }

  /** Makes `cmd` answer through `handler` (replacing a built-in facility too). */
  handle(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Makes `cmd` fail with `message`. */
  fail(cmd: string, message: string): this {
    return this.handle(cmd, () => {
      throw message;
    });
  }

  /** The argument objects of every call to `cmd`. */
  argsOf(cmd: string): unknown[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  /** Active listeners, of one event or of all. */
  listenerCount(event?: string): number {
    return [...this.listeners.values()].filter((l) => event === undefined || l.event === event).length;
  }

  /** Registered page callbacks (a listener that was ended leaves none behind). */
  callbackCount(): number {
    return this.callbacks.size;
  }

  /** The values of a store file, created empty when needed. */
  store(path = 'settings.json'): Map<string, unknown> {
    let values = this.stores.get(path);
    if (!values) {
      values = new Map();
      this.stores.set(path, values);
    }
    return values;
  }

  /**
   * The back end (or another window) sends an event: to every window when `toWindow` is left out,
   * else to that window only. Delivered at once; returns how many listeners of this page heard it.
   */
  send(event: string, payload: unknown, toWindow?: string): number {
    if (toWindow !== undefined && toWindow !== this.label) return 0;
    let delivered = 0;
    for (const [id, listener] of [...this.listeners]) {
      if (listener.event !== event) continue;
      this.runCallback(listener.callbackId, { event, id, payload });
      delivered += 1;
    }
    return delivered;
  }

  // --- the injected object's members ---

  async invoke(cmd: string, body?: unknown): Promise<unknown> {
    this.calls.push({ cmd, args: body });
    const handler = this.handlers.get(cmd);
    if (handler) return handler(body);
    return this.builtIn(cmd, (body ?? {}) as FacilityArgs);
  }

  transformCallback(fn: (payload: unknown) => void, once = false): number {
    const id = this.nextId++;
    this.callbacks.set(id, { fn, once });
    return id;
  }

  runCallback(id: number, payload: unknown): void {
    const callback = this.callbacks.get(id);
    if (!callback) return;
    if (callback.once) this.callbacks.delete(id);
    callback.fn(payload);
  }

  unregisterCallback(id: number): void {
    this.callbacks.delete(id);
  }

  // --- the host's own facilities ---

  private builtIn(cmd: string, args: FacilityArgs): unknown {
    switch (cmd) {
      case 'plugin:event|listen': {
        const id = this.nextId++;
        this.listeners.set(id, { event: args.event, target: args.target, callbackId: args.handler });
        return id;
      }
      case 'plugin:event|unlisten':
        this.listeners.delete(args.eventId);
        return null;
      case 'plugin:event|emit':
        this.emitted.push({ event: args.event, payload: args.payload, target: null });
        // The sender never waits for listeners: delivery happens after the call returned.
        queueMicrotask(() => this.send(args.event, args.payload));
        return null;
      case 'plugin:event|emit_to': {
        const target = args.target as HostTarget;
        this.emitted.push({ event: args.event, payload: args.payload, target });
        const toWindow = target.kind === 'Window' ? target.label : undefined;
        queueMicrotask(() => this.send(args.event, args.payload, toWindow));
        return null;
      }
      case 'plugin:store|load': {
        this.store(args.path);
        if (!this.storeIds.includes(args.path)) this.storeIds.push(args.path);
        return this.storeIds.indexOf(args.path) + 1;
      }
      case 'plugin:store|get': {
        const values = this.storeById(args.rid);
        return values.has(args.key) ? [values.get(args.key), true] : [null, false];
      }
      case 'plugin:store|set':
        this.storeById(args.rid).set(args.key, args.value);
        return null;
      case 'plugin:dialog|open':
        return this.dialogAnswer;
      case 'plugin:window|get_all_windows':
        return [...this.windows];
      case 'plugin:window|outer_position':
        return { x: 0, y: 0 };
      case 'plugin:window|close':
      case 'plugin:window|show':
      case 'plugin:window|set_position':
      case 'plugin:window|start_dragging':
      case 'plugin:window|set_ignore_cursor_events':
      case 'plugin:opener|open_url':
      case 'plugin:opener|reveal_item_in_dir':
      case 'plugin:notification|notify':
        return null;
      case 'plugin:notification|is_permission_granted':
        return true;
      case 'plugin:notification|request_permission':
        return 'granted';
      default:
        throw `Command ${cmd} not found`;
    }
  }

  private storeById(rid: number): Map<string, unknown> {
    const path = this.storeIds[rid - 1];
    if (path === undefined) throw `store resource ${rid} not found`;
    return this.store(path);
  }
}

/** Puts a fresh fake host into the page as window.__VORN_INTERNALS__. */
export function installFakeHost(label = 'main'): FakeHost {
  const host = new FakeHost(label);
  window.__VORN_INTERNALS__ = host;
  return host;
}

/** Takes the fake host out again, as in a page outside the desktop host. */
export function removeFakeHost(): void {
  delete window.__VORN_INTERNALS__;
}
