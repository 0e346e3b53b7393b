// A stand-in for the desktop host inside the browser page, for the recorder pill's browser test
// without the native back end: it keeps listeners and a settings store, streams a system-audio
// tone as the back end would (16 kHz mono 16-bit, Base64) and keeps what the pill hands over.
(() => {
  const callbacks = new Map();
  const listeners = new Map();
  const store = new Map(Object.entries(window.__stubSettings || {}));
  let nextId = 1;
  let systemTimer = null;
  let systemSample = 0;
  const record = (window.__stub = { calls: [], emitted: [], finalized: [], closed: false });

  const deliver = (event, payload) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
  window.__stubSend = deliver;

  // 100 ms of a 1,000 Hz tone per chunk, as the back end's loopback capture sends them.
  const systemChunk = () => {
    let text = '';
    for (let i = 0; i < 1600; i++, systemSample++) {
      const v = Math.round(12000 * Math.sin((2 * Math.PI * 1000 * systemSample) / 16000)) & 0xffff;
      text += String.fromCharCode(v & 0xff, v >> 8);
    }
    return btoa(text);
  };

  const commands = {
    'plugin:event|listen': (a) => {
      const id = nextId++;
      listeners.set(id, { event: a.event, handler: a.handler });
      return id;
    },
    'plugin:event|unlisten': (a) => (listeners.delete(a.eventId), null),
    'plugin:event|emit': (a) => {
      record.emitted.push({ event: a.event, payload: a.payload });
      setTimeout(() => deliver(a.event, a.payload));
      return null;
    },
    'plugin:store|load': () => 1,
    'plugin:store|get': (a) => (store.has(a.key) ? [store.get(a.key), true] : [null, false]),
    'plugin:store|set': (a) => (store.set(a.key, a.value), null),
    'plugin:window|show': () => null,
    'plugin:window|set_ignore_cursor_events': () => null,
    'plugin:window|set_position': () => null,
    'plugin:window|close': () => ((record.closed = true), null),
    platform_capabilities: () => ({
      os: 'linux',
      localBackend: { supported: true, engine: 'cpp-sidecar' },
      systemAudio: { supported: true, settingsUrl: null },
      autoRecord: { supported: true },
      nativeShare: { supported: false },
      notificationSettingsUrl: null,
      microphoneSettingsUrl: null,
    }),
    start_system_audio_capture: () => {
      systemTimer = setInterval(() => deliver('system-audio-data', systemChunk()), 100);
      return null;
    },
    stop_system_audio_capture: () => (clearInterval(systemTimer), null),
    set_tray_recording: () => null,
    dismiss_silence_prompt: () => null,
    local_recording_id_for_start: (a) => a.createdAt.replace(/\.\d+Z$/, 'Z').replaceAll(':', '-'),
    local_finalize_recording: (a) => {
      record.finalized.push({ ...a, audio: Array.from(a.audio) });
      return { backend: 'local', id: 'rec', title: a.title, status: 'done' };
    },
  };

  window.__VORN_INTERNALS__ = {
    label: 'waveform',
    async invoke(cmd, body) {
      record.calls.push(cmd);
      const handler = commands[cmd];
      if (!handler) throw `Command ${cmd} not found`;
      return handler(body ?? {});
    },
    transformCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    runCallback(id, payload) {
      callbacks.get(id)?.(payload);
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
  };
})();
