#!/usr/bin/python3
# Reads the window's Play / Pause button as a screen reader does (pyatspi over the AT-SPI bus),
# presses it by its action and waits for each new state, taking a screenshot of the display in
# each. Run by test_accessibility, one thread. TIDEWELL_SHOTS names the screenshots' folder.
#
# Prints one line per state: "<step>: <role>, <name>, pressed|not pressed, <description>".
import os
import subprocess
import sys
import time

import pyatspi

BUTTON = "Play / Pause"
shots = os.environ["TIDEWELL_SHOTS"]


def find_button():
    """The push button named BUTTON in any application on the bus, or None."""
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        found = pyatspi.findDescendant(
            app, lambda node: node is not None and node.name == BUTTON
            and node.getRole() == pyatspi.ROLE_PUSH_BUTTON)
        if found is not None:
            return found
    return None


def read(button):
    pressed = button.getState().contains(pyatspi.STATE_PRESSED)
    return "%s, %s, %s, %s" % (button.getRoleName(), button.name,
                               "pressed" if pressed else "not pressed", button.description)


def wait_for(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    return None


def settled_shot(step):
    # Past the button's press feedback (250 ms) and the theme's transitions.
    time.sleep(1.0)
    subprocess.run(["xwd", "-root", "-silent", "-out", os.path.join(shots, step + ".xwd")],
                   check=True)


def record(step, button):
    settled_shot(step)
    print("%s: %s" % (step, read(button)), flush=True)


def press_and_wait(step, button, seconds):
    before = read(button)
    button.queryAction().doAction(0)
    wait_for(lambda: read(button) != before, seconds)
    record(step, button)


button = wait_for(find_button, 60)
if button is None:
    sys.exit("no push button named %r on the AT-SPI bus" % BUTTON)
# The description comes with the first look at the player's state.
wait_for(lambda: button.description, 30)
record("launch", button)
press_and_wait("play", button, 30)
press_and_wait("pause", button, 30)
press_and_wait("play again", button, 30)
# The song plays on to its end by itself.
wait_for(lambda: "not pressed" in read(button), 120)
record("end", button)
press_and_wait("press after the end", button, 2)
