#!/usr/bin/env python3
"""Screenshots of the library's meeting detail pane in the GTK host under Xvfb, for a person to look at.

    tests/e2e/detail_screenshots.py OUT_DIR [BUILD_DIR]

Starts build/vorn on a private X server and session bus with a fixture vault (local backend) whose
first recording of today has AI notes, a transcript and a personal note, opens the library through the tray
menu's "Meetings..." (which selects that recording) and writes PNG files of the screen:
detail-ai-notes.png, detail-transcript.png and detail-my-notes.png, one per tab. Clicks go through
the X server's XTest extension. This is a tool, not a test: it waits by time and checks nothing.
"""
import os
import shutil
import sys
import tempfile
import time
from datetime import datetime, timezone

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


def main():
    home = tempfile.mkdtemp(prefix='vorn-detail-shots-')
    fixture(home)
    rich_recording(home)
    try:
        with desktop(home, os.path.join(build_dir, 'vorn')) as (display, env):
            time.sleep(float(os.environ.get('VORN_SHOTS_START_WAIT', '8')))
            x = XTest(display)
            click_tray_item(env, 'Meetings...')
            time.sleep(float(os.environ.get('VORN_SHOTS_WINDOW_WAIT', '6')))
            # The library (900 x 600 of page under the host's 24 px menu bar) opens centred; the
            # tabs sit in the tab row under the pane's header and meta row.
            left, top = (width - 900) // 2, (height - 624) // 2 + 24
            tab_y = top + int(os.environ.get('VORN_SHOTS_TAB_Y', '228'))
            shots = (('detail-ai-notes.png', None), ('detail-transcript.png', 'VORN_SHOTS_TRANSCRIPT_X=465'),
                     ('detail-my-notes.png', 'VORN_SHOTS_MYNOTES_X=556'))
            for name, tab in shots:
                if tab:
                    key, default = tab.split('=')
                    x.click(left + int(os.environ.get(key, default)), tab_y)
                    time.sleep(1.5)
                x.move(width - 2, height - 2)  # the pointer out of the picture
                grab(display, name)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    main()
