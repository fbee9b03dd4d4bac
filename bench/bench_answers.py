#!/usr/bin/env python3
"""How fast the player answers the desktop in every state of its output, on a private server.

Starts the tests' private server (PipeWire, or Debian's PulseAudio daemon, each with its own
session bus), the player on the terminal screen, and times MPRIS calls (a property read, and
PlayPause there and back) in each state: playing; paused; the server gone (the output
interrupted, a reopen tried every second); and, on PipeWire, the server back without its session
manager (a stream that nobody links: each open waits its second). Each figure is the round trip
of one `dbus-send --print-reply` (the call's own process start included: an upper bound).

    bench/bench_answers.py [--server pipewire|pulse] [--calls 10] [PROGRAM]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from soundservers import ROOT, SCRIPTS, server, server_environment  # noqa: E402

DEST = 'org.mpris.MediaPlayer2.tidewell'
PATH = '/org/mpris/MediaPlayer2'


def call(env, *arguments):
    started = time.monotonic()
    subprocess.run(['dbus-send', '--session', '--print-reply', '--reply-timeout=5000',
                    '--dest=' + DEST, PATH] + list(arguments), env=env, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic() - started) * 1000


def status(env):
    return call(env, 'org.freedesktop.DBus.Properties.Get', 'string:org.mpris.MediaPlayer2.Player',
                'string:PlaybackStatus')


def play_pause(env):
    return call(env, 'org.mpris.MediaPlayer2.Player.PlayPause')


def measure(name, env, calls):
    times = []
    for _ in range(calls):
        times.append(status(env))
        times.append(play_pause(env))
        times.append(play_pause(env))
        time.sleep(0.13)  # spread over the output's once-a-second look
    print('%-40s median %5.1f ms, worst %5.1f ms (target <= 100 ms), %d calls' %
          (name, statistics.median(times), max(times), len(times)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('program', nargs='?',
                        default=os.path.join(ROOT, 'build', 'release', 'bin', 'tidewell'))
    parser.add_argument('--server', choices=sorted(SCRIPTS), default='pipewire')
    parser.add_argument('--calls', type=int, default=10)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix='tidewell-bench-answers-')
    server(args.server, directory, 'start')
    player = None
    try:
        env = server_environment(args.server, directory)
        player = subprocess.Popen([args.program], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        play_pause(env)
        time.sleep(1)
        measure('playing', env, args.calls)
        play_pause(env)
        time.sleep(1)
        measure('paused', env, args.calls)
        play_pause(env)
        server(args.server, directory, 'stop')
        time.sleep(1.5)
        measure('server gone (output interrupted)', env, args.calls)
        if args.server == 'pipewire':
            # The server alone, with nobody to link a stream.
            daemon = subprocess.Popen(['pipewire'], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            time.sleep(1.5)
            measure('server without its session manager', env, args.calls)
            daemon.terminate()
            daemon.wait()
        player.stdin.write(b'q')
        player.stdin.flush()
        player.wait(timeout=30)
    finally:
        if player and player.poll() is None:
            player.kill()
        server(args.server, directory, 'destroy')


if __name__ == '__main__':
    sys.exit(main())
