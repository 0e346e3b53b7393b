#!/usr/bin/env python3
"""Screenshots of the library window in the GTK host under Xvfb, for a person to look at.

    tests/e2e/library_screenshots.py OUT_DIR [BUILD_DIR]

Starts build/vorn on a private X server and session bus with a fixture vault (local backend),
opens the library through the tray menu's "Meetings..." (clicked over the tray's D-Bus menu), and
writes PNG files of the screen: library-meetings.png, library-today.png and library-recording.png
(after "Start recording"). Clicks go through the X server's XTest extension. This is a tool, not
a test: it waits for the windows by time and checks nothing.
"""
import ctypes
import re
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

out_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else 'library-shots')
build_dir = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), '../../build'))
os.makedirs(out_dir, exist_ok=True)
width, height = 1280, 800


def recording(data_root, start, title, duration=1800):
    rid = start.strftime('%Y-%m-%dT%H-%M-%SZ')
    folder = os.path.join(data_root, 'vault', '.vorn', 'recordings', rid)
    os.makedirs(folder, exist_ok=True)
    meta = {'id': rid, 'title': title, 'createdAt': start.strftime('%Y-%m-%dT%H:%M:%SZ'), 'durationSeconds': duration,
            'status': 'done', 'participants': [], 'titleIsDefault': False}
    with open(os.path.join(folder, 'meta.json'), 'w') as f:
        json.dump(meta, f)


def fixture(home):
    data_root = os.path.join(home, 'morva')
    now = datetime.now(timezone.utc).replace(microsecond=0)
    midnight = now.replace(hour=0, minute=0, second=0)
    since = now - midnight
    recording(data_root, midnight + since / 3, 'Design sync', 1500)
    recording(data_root, midnight + since * 2 / 3, 'Customer interview with Acme', 2700)
    recording(data_root, midnight - timedelta(hours=14), 'Hiring debrief', 1200)
    recording(data_root, midnight - timedelta(days=3, hours=-15), 'Quarterly planning review', 3600)
    recording(data_root, midnight - timedelta(days=5, hours=-9), 'Weekly standup', 900)
    models = os.path.join(data_root, 'models')
    llm = os.path.join(models, 'llm', 'gemma-3-1b-it-qat-4bit')
    os.makedirs(llm, exist_ok=True)
    with open(os.path.join(models, 'manifest.json'), 'w') as f:
        json.dump({'version': 'windows/parakeet-tdt-0.6b-v3@v1+windows/speaker-diarization@v1', 'downloadedAt': '2024-01-01T00:00:00Z'}, f)
    with open(os.path.join(llm, '.complete'), 'w') as f:
        f.write('windows/gemma-3-1b-it-qat-4bit@v3')
    settings = os.path.join(home, 'config', 'app.vorn.desktop')
    os.makedirs(settings, mode=0o700, exist_ok=True)
    with open(os.path.join(settings, 'settings.json'), 'w') as f:
        json.dump({'backend': 'local', 'onboarded': True}, f)


class XTest:
    def __init__(self, display):
        self.x11 = ctypes.CDLL('libX11.so.6')
        self.xtst = ctypes.CDLL('libXtst.so.6')
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        for name in ('XTestFakeKeyEvent', 'XTestFakeButtonEvent'):
            getattr(self.xtst, name).argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(display.encode())
        if not self.display:
            raise SystemExit(f'cannot open display {display}')

    def key(self, name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.3)

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, x, y, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.2)

    def click(self, x, y):
        self.move(x, y)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.display, 1, 0, 0)
        self.x11.XFlush(self.display)
        time.sleep(0.5)


def grab(display, name):
    path = os.path.join(out_dir, name)
    subprocess.run(['ffmpeg', '-loglevel', 'error', '-y', '-f', 'x11grab', '-video_size', f'{width}x{height}', '-i', display,
                    '-frames:v', '1', path], check=True)
    print(path)


def gdbus(env, *args):
    return subprocess.run(['gdbus', 'call', '--session', *args], env=env, capture_output=True, text=True).stdout


def click_tray_item(env, label):
    """Finds the tray's exported menu on the session bus and sends a click to the item `label`."""
    names = re.findall(r"'(:[0-9.]+)'", gdbus(env, '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
                                              '--method', 'org.freedesktop.DBus.ListNames'))
    path = '/org/ayatana/NotificationItem/app_vorn_desktop/Menu'
    for name in names:
        layout = gdbus(env, '--dest', name, '--object-path', path, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '@as []')
        match = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(label) + "'>", layout)
        if match:
            gdbus(env, '--dest', name, '--object-path', path, '--method', 'com.canonical.dbusmenu.Event', '--', match.group(1), 'clicked',
                  '<int32 0>', '0')
            return
    raise SystemExit(f'tray item {label!r} not found')


def main():
    home = tempfile.mkdtemp(prefix='vorn-shots-')
    fixture(home)
    read, write = os.pipe()
    xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-screen', '0', f'{width}x{height}x24', '-nolisten', 'tcp'],
                            pass_fds=(write,))
    os.close(write)
    display = ':' + os.read(read, 16).decode().strip()
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, 'config'),
               XDG_RUNTIME_DIR=home, MORVA_ROOT=os.path.join(home, 'morva'), GDK_BACKEND='x11')
    env.pop('WAYLAND_DISPLAY', None)
    bus = subprocess.run(['dbus-daemon', '--session', '--fork', '--print-address=1', '--print-pid=1'], capture_output=True, text=True,
                         check=True).stdout.split()
    env['DBUS_SESSION_BUS_ADDRESS'], bus_pid = bus[0], int(bus[1])
    vorn = subprocess.Popen([os.path.join(build_dir, 'vorn')], env=env)
    try:
        time.sleep(float(os.environ.get('VORN_SHOTS_START_WAIT', '8')))
        x = XTest(display)
        click_tray_item(env, 'Meetings...')
        time.sleep(float(os.environ.get('VORN_SHOTS_WINDOW_WAIT', '6')))
        # The library (900 x 600 of page under the host's 24 px menu bar) opens centred.
        left, top = (width - 900) // 2, (height - 624) // 2 + 24
        grab(display, 'library-meetings.png')
        x.click(left + 56, top + 561)  # the tab "Today"
        time.sleep(1.5)
        grab(display, 'library-today.png')
        x.click(left + 153, top + 561)  # back to "Meetings"
        x.click(left + 830, top + 15)  # "Start recording"
        time.sleep(float(os.environ.get('VORN_SHOTS_RECORD_WAIT', '8')))
        grab(display, 'library-recording.png')
    finally:
        vorn.terminate()
        try:
            vorn.wait(10)
        except subprocess.TimeoutExpired:
            vorn.kill()
        os.kill(bus_pid, 15)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(home, ignore_errors=True)


main()
