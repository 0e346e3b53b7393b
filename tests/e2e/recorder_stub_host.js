// A stand-in for the desktop host inside the browser page, for the recorder pill's browser test
// without the native back end: it keeps listeners and a settings store, streams the recording
// capture as the back end would (a 440 Hz microphone tone at 44.1 kHz and a 1,000 Hz system tone
// at 16 kHz, mono 16-bit, Base64, by sample index) and keeps what the pill hands over.
(() => {
  const callbacks = new Map();
  const listeners = new Map();
  const store = new Map(Object.entries(window.__stubSettings || {}));
  let nextId = 1;
  let captureTimer = null;
  let capture = null;
  const record = (window.__stub = { calls: [], emitted: [], finalized: [], closed: false });

  const deliver = (event, payload) => {
    for (const [id, l] of listeners) if (l.event === event) callbacks.get(l.handler)?.({ event, id, payload });
  };
  window.__stubSend = deliver;

  // `count` samples of a tone from sample `at`, as Base64 of 16-bit little-endian samples.
  const tone = (hz, rate, at, count) => {
    let text = '';
    for (let i = at; i < at + count; i++) {
      const v = Math.round(12000 * Math.sin((2 * Math.PI * hz * i) / rate)) & 0xffff;
      text += String.fromCharCode(v & 0xff, v >> 8);
    }
    return btoa(text);
  };

  // 100 ms of each stream the capture has, every 100 ms while it is not paused.
  const sendCapture = () => {
    if (!capture || capture.paused) return;
    if (capture.microphone) {
      deliver('recording-capture://audio', { source: 'microphone', at: capture.mic, pcm: tone(440, 44100, capture.mic, 4410) });
      capture.mic += 4410;
    }
    if (capture.system) {
      deliver('recording-capture://audio', { source: 'system', at: capture.sys, pcm: tone(1000, 16000, capture.sys, 1600) });
      capture.sys += 1600;
    }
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
    start_recording_capture: (a) => {
      capture = { microphone: a.mode !== 'system', system: a.mode !== 'mic', mic: 0, sys: 0, paused: false };
      captureTimer = setInterval(sendCapture, 100);
      return { startedAtMs: Date.now(), microphone: capture.microphone, system: capture.system, from: 0, paused: false, ended: false };
    },
    stop_recording_capture: () => {
      clearInterval(captureTimer);
      const totals = { microphone: capture?.microphone ? capture.mic : 0, system: capture?.system ? capture.sys : 0 };
      capture = null;
      return totals;
    },
    set_tray_recording: (a) => {
      if (capture && a.isRecording) capture.paused = a.isPaused;
      return null;
    },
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
