// A microphone for the recorder's browser tests: the back end records the sound server's default
// source, so a test gives the program (PULSE_SOURCE) the monitor of a null sink of its own and
// plays its tone into that sink. The system sound stays the default sink's, apart from it.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { toneWav } from './recorder_media.mjs';

const have = (tool) => spawnSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' }).status === 0;

let made = 0;

export class TestMicrophone {
  /**
   * A null sink on the server of PULSE_SERVER, its monitor the microphone, playing a `hz` tone
   * (its WAV written in `folder`) from now until close(). Answers { reason } instead when the
   * sound server or its tools are not there.
   */
  static open(folder, hz) {
    for (const tool of ['pactl', 'paplay']) if (!have(tool)) return { reason: `${tool} is not installed` };
    if (spawnSync('pactl', ['info'], { stdio: 'ignore' }).status !== 0)
      return { reason: 'no PulseAudio daemon answers (tests/integration/pulse-daemon.sh start)' };
    const sink = `vorn_e2e_mic_${process.pid}_${made++}`;
    const loaded = spawnSync('pactl', ['load-module', 'module-null-sink', `sink_name=${sink}`, 'rate=44100', 'channels=1'], { encoding: 'utf8' });
    if (loaded.status !== 0) return { reason: `the sound server has no module-null-sink: ${loaded.stderr.trim()}` };
    const wav = path.join(folder, `microphone-${hz}.wav`);
    writeFileSync(wav, toneWav(hz, 30));
    return { microphone: new TestMicrophone(sink, loaded.stdout.trim(), wav) };
  }

  constructor(sink, module, wav) {
    this.sink = sink;
    this.module = module;
    this.wav = wav;
    this.player = null;
    this.closed = false;
    this.play();
  }

  /** What the program's environment needs to record this microphone. */
  get env() {
    return { PULSE_SOURCE: `${this.sink}.monitor` };
  }

  // The tone again each time it ends, so that it lasts as long as the tests record (not after a
  // player that failed at once: the sink is gone).
  play() {
    if (this.closed) return;
    const began = Date.now();
    // A latency nearer a real device's: a null sink renders ahead by the latency its players ask
    // for (two seconds by default), which the recording would hear as that much silence first.
    this.player = spawn('paplay', ['--latency-msec=200', '-d', this.sink, this.wav], { stdio: 'ignore' });
    this.player.once('exit', (code) => {
      if (code === 0 || Date.now() - began > 1000) this.play();
    });
  }

  close() {
    this.closed = true;
    this.player?.kill();
    spawnSync('pactl', ['unload-module', this.module], { stdio: 'ignore' });
  }
}
