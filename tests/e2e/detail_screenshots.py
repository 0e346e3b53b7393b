#!/usr/bin/env python3
"""Screenshots of the library's meeting detail pane in the GTK host under Xvfb, for a person to look at.

    tests/e2e/detail_screenshots.py [--cloud] OUT_DIR [BUILD_DIR]

Starts build/vorn on a private X server and session bus with a fixture vault (local backend) whose
first recording of today has AI notes, a transcript and a personal note, opens the library through the tray
menu's "Meetings..." (which selects that recording) and writes PNG files of the screen:
detail-ai-notes.png, detail-transcript.png and detail-my-notes.png, one per tab. Clicks go through
the X server's XTest extension. With --cloud the program talks to vorn-fake-service instead, signed
in, and the pictures (detail-cloud-*.png) show a meeting of the web service: attendees, Share, the
digest, action items and summary, and the transcript of its two recordings.
This is a tool, not a test: it waits by time and checks nothing.
"""
import json
import os
import subprocess
import shutil
import sys
import tempfile
import time
import urllib.request
from datetime import datetime, timedelta, timezone

cloud = '--cloud' in sys.argv
sys.argv = [arg for arg in sys.argv if arg != '--cloud']
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from library_screenshots import XTest, build_dir, click_tray_item, desktop, fixture, grab, height, width  # noqa: E402

AI_NOTES = """---
title: "Roadmap planning with design"
---

## Summary

The team agreed to ship the **offline mode** before the sharing work, and to keep the beta small.

## Decisions

- Offline mode goes first; sharing moves to the next cycle
- The beta stays at 40 customers
  - Support gets a weekly digest of their feedback

## Action items

- [ ] Ada: write the offline sync plan by Friday
- [x] Grace: book the usability sessions
- [ ] Alan: check the cost of the new storage tier

> Open question: do we need a migration for existing vaults?
"""

TRANSCRIPT = """---
title: "Roadmap planning with design"
date: "{date}"
duration: "00:42:10"
participants: ["Speaker 1", "Speaker 2"]
---

**Speaker 1** [00:00:04]
Thanks for joining. Let's start with the roadmap, the offline mode and the sharing work both want the next cycle.

**Speaker 2** [00:00:19]
From the support side, offline is what people ask for most. Sharing comes up, but mostly from bigger teams.

**Speaker 1** [00:01:02]
Then offline goes first. How large should the beta be?

**Speaker 2** [00:01:15]
Forty customers is enough to learn from, and small enough that support can follow every report.

**Speaker 1** [00:02:40]
Agreed. Ada, can you write up the sync plan by Friday?
"""

MY_NOTES = """## Follow-ups

- Ask **Grace** for the usability session dates
- Storage tier: compare the *two* quotes
  1. the current provider
  2. the new one

- [ ] Send the summary to the team
- [x] Book the room for next week

Remember: the beta list is in `beta-customers.csv`, see [the planning board](https://example.com/board).
"""


def rich_recording(home):
    """Today's first recording, with its AI notes, transcript and personal note: the library selects it on opening."""
    now = datetime.now(timezone.utc).replace(microsecond=0)
    midnight = now.replace(hour=0, minute=0, second=0)
    start = midnight + (now - midnight) / 6
    rid = start.strftime('%Y-%m-%dT%H-%M-%SZ')
    folder = os.path.join(home, 'morva', 'vault', '.vorn', 'recordings', rid)
    os.makedirs(folder, exist_ok=True)
    created = start.strftime('%Y-%m-%dT%H:%M:%SZ')
    with open(os.path.join(folder, 'meta.json'), 'w') as f:
        f.write('{"id": "%s", "title": "Roadmap planning with design", "createdAt": "%s", "durationSeconds": 2530, '
                '"status": "done", "participants": [], "titleIsDefault": false}' % (rid, created))
    for name, text in (('qir-note.md', AI_NOTES), ('transcript.md', TRANSCRIPT.format(date=created)), ('user-note.md', MY_NOTES)):
        with open(os.path.join(folder, name), 'w') as f:
            f.write(text)
    with open(os.path.join(folder, 'user-note-title.txt'), 'w') as f:
        f.write('My takeaways')


def cloud_routes(start):
    end = start + timedelta(minutes=45)
    iso = lambda d: d.strftime('%Y-%m-%dT%H:%M:%SZ')  # noqa: E731
    summary = {
        'digest': 'The team chose **offline mode** for the next cycle and keeps the beta at 40 customers.',
        'actionItems': [{'item': 'Write the offline sync plan', 'name': 'Ada Lovelace'},
                        {'item': 'Book the usability sessions', 'name': 'Grace Hopper'},
                        {'item': 'Share the beta list with support', 'name': 'Ada Lovelace'},
                        {'item': 'Check the cost of the new storage tier'}],
        'summary': '## Discussion\n\nOffline mode is what customers ask for most; sharing mostly comes from bigger teams.',
        'meetingType': 'product_review',
    }
    note = {'id': 701, 'title': 'Roadmap planning with design', 'start_at': iso(start), 'end_at': iso(end), 'status': 'completed',
            'hasTranscript': True, 'visibility': 'workspace', 'short_code': 'rp-701', 'summary': json.dumps(summary),
            'participants': [{'id': 1, 'name': 'Ada Lovelace', 'email': 'ada@example.com', 'role': 'host', 'self': True},
                             {'id': 2, 'name': 'Grace Hopper', 'email': 'grace@example.com', 'role': 'attendee'},
                             {'id': 3, 'name': 'Alan Turing', 'role': 'attendee'},
                             {'id': 4, 'email': 'edsger@example.com', 'role': 'attendee'},
                             {'id': 5, 'name': 'Barbara Liskov', 'role': 'attendee'},
                             {'id': 6, 'name': 'Katherine Johnson', 'role': 'attendee'}],
            'audio_clips': [{'transcript_id': 'clip-a', 'duration_ms': 1625400, 'legacy': False},
                            {'transcript_id': 'clip-b', 'duration_ms': 1074000, 'legacy': False}]}
    chunks = [{'chunk_index': i, 'start_ms': ms, 'content': text, 'transcript_id': 'clip-a'} for i, (ms, text) in enumerate([
        (4000, 'Thanks for joining. The roadmap first: offline mode and sharing both want the next cycle.'),
        (19000, 'From support, offline is what people ask for most.'),
        (62000, 'Then offline goes first. How large should the beta be?'),
        (75000, 'Forty customers is enough to learn from.'),
        (3725000, 'Agreed. Ada writes up the sync plan by Friday.')])]
    get = lambda path, body, status=200: {'method': 'GET', 'path': path, 'status': status, 'json': body}  # noqa: E731
    return [get('/auth/session', {'ok': True}),
            get('/meetings', {'meetings': [{'id': 701, 'title': note['title'], 'start_at': iso(start), 'end_at': iso(end), 'status': 'completed'}]}),
            get('/meeting-notes/701', note), get('/meeting-notes/701/transcript', {'transcript': chunks}),
            get('/meeting-notes/701/individual-note', {}, 404)]


def start_fake_service(routes):
    service = subprocess.Popen([os.path.join(build_dir, 'vorn-fake-service')], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    base = json.loads(service.stdout.readline())['baseUrl']
    urllib.request.urlopen(urllib.request.Request(f'{base}/__fake/routes', data=json.dumps(routes).encode(), method='POST')).read()
    return service, base


def signed_in(home):
    config = os.path.join(home, 'config', 'app.vorn.desktop')
    with open(os.path.join(config, 'settings.json'), 'w') as f:
        json.dump({'backend': 'morva', 'onboarded': True}, f)
    with open(os.path.join(config, 'session.json'), 'w') as f:
        json.dump({'session_token': 'fixture-token'}, f)


def main():
    home = tempfile.mkdtemp(prefix='vorn-detail-shots-')
    fixture(home)
    rich_recording(home)
    service, extra_env, prefix = None, {}, 'detail'
    if cloud:
        signed_in(home)
        service, base = start_fake_service(cloud_routes(datetime.now(timezone.utc).replace(microsecond=0) - timedelta(days=1)))
        extra_env, prefix = {'VORN_TEST_API_BASE': base}, 'detail-cloud'
    try:
        with desktop(home, os.path.join(build_dir, 'vorn'), extra_env) as (display, env):
            time.sleep(float(os.environ.get('VORN_SHOTS_START_WAIT', '8')))
            x = XTest(display)
            click_tray_item(env, 'Meetings...')
            time.sleep(float(os.environ.get('VORN_SHOTS_WINDOW_WAIT', '6')))
            # The library (900 x 600 of page under the host's 24 px menu bar) opens centred; the
            # tabs sit in the tab row under the pane's header and meta row.
            left, top = (width - 900) // 2, (height - 624) // 2 + 24
            # (The cloud meeting's longer header puts them lower.)
            tab_y = top + int(os.environ.get('VORN_SHOTS_TAB_Y', '257' if cloud else '228'))
            shots = ((f'{prefix}-ai-notes.png', None), (f'{prefix}-transcript.png', 'VORN_SHOTS_TRANSCRIPT_X=465'),
                     (f'{prefix}-my-notes.png', 'VORN_SHOTS_MYNOTES_X=556'))
            for name, tab in shots:
                if tab:
                    key, default = tab.split('=')
                    x.click(left + int(os.environ.get(key, default)), tab_y)
                    time.sleep(1.5)
                x.move(width - 2, height - 2)  # the pointer out of the picture
                grab(display, name)
                if cloud and tab is None:
                    # The rest of the AI notes: the summary section under the action items.
                    x.move(left + 600, top + 450)
                    for _ in range(6):
                        x.wheel_down()
                    x.click(left + 590, top + 534)  # "Full Meeting Notes" opens
                    for _ in range(6):
                        x.wheel_down()
                    x.move(width - 2, height - 2)
                    grab(display, f'{prefix}-ai-notes-summary.png')
    finally:
        if service:
            service.stdin.close()
            service.wait(10)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    main()
