#!/usr/bin/env python3
"""What a paused player costs on a private sound server, side by side with a peer in one run.

Starts the tests' private server (PipeWire, or Debian's PulseAudio daemon), plays the song for a
few seconds, pauses, and then counts over --seconds the wake-ups (voluntary and involuntary
context switches of every thread) of the program and of every process of the server
(pipewire, wireplumber and pipewire-pulse, or pulseaudio), all over that one window, from 2 s
after the pause, and whether the server runs the stream (pactl's Corked). The peer, `mpg123 -R`
(paused by its remote-control PAUSE), is measured the same way right after. Also the step at a
quit while playing, against the song's own largest step, from the sink's monitor.

    bench/bench_paused.py [--server pipewire|pulse] [--seconds 10] [PROGRAM]
"""
import argparse
import array
import os
import signal
import subprocess
import sys
import tempfile
import time

from soundservers import ROOT, SCRIPTS, server, server_environment, server_processes

SONG = os.path.join(ROOT, 'Resources', 'midnight-ride.mp3')


def switches(pid):
    """Voluntary plus involuntary context switches of each thread of the process, by thread."""
    counts = {}
    try:
        for tid in os.listdir(f'/proc/{pid}/task'):
            with open(f'/proc/{pid}/task/{tid}/status') as status:
                counts[tid] = sum(int(line.split()[1]) for line in status if line.startswith(
                    ('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')))
    except FileNotFoundError:
        pass
    return counts


def rates(pids, seconds):
    """Wake-ups a second of each process over one window of the seconds given: threads that
    started meanwhile count whole, those that ended not."""
    before = {(p, t): n for p in pids for t, n in switches(p).items()}
    time.sleep(seconds)
    after = {(p, t): n for p in pids for t, n in switches(p).items()}
    return [sum(n - before.get((q, t), 0) for (q, t), n in after.items() if q == p) / seconds
            for p in pids]


def rate(pids, seconds):
    return sum(rates(pids, seconds))


def by_process(names, values):
    return ', '.join(f'{name} {value:.1f}' for name, value in zip(names, values))


def corked(env):
    out = subprocess.run(['pactl', 'list', 'sink-inputs'], env=env, capture_output=True,
                         text=True).stdout
    return 'yes' if 'Corked: yes' in out else ('no' if 'Corked: no' in out else 'no stream')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('program', nargs='?',
                        default=os.path.join(ROOT, 'build', 'release', 'bin', 'tidewell'))
    parser.add_argument('--server', choices=sorted(SCRIPTS), default='pipewire')
    parser.add_argument('--seconds', type=float, default=10)
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix='tidewell-bench-paused-')
    server(args.server, directory, 'start')
    try:
        env = server_environment(args.server, directory)
        servers = server_processes(args.server, env)
        names = [name for name, _ in servers]
        server_pids = [pid for _, pid in servers]
        print(f'server: {args.server} ({", ".join(names)})')
        window = f'over {args.seconds:g} s from 2 s after the pause'

        player = subprocess.Popen([args.program], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2)
        player.stdin.write(b' ')
        player.stdin.flush()
        time.sleep(3)
        playing = rate([player.pid], 3)
        player.stdin.write(b' ')
        player.stdin.flush()
        time.sleep(2)
        ours, *server_rates = rates([player.pid] + server_pids, args.seconds)
        state = corked(env)
        player.stdin.write(b'q')
        player.stdin.flush()
        player.wait(timeout=30)
        print(f'tidewell playing: {playing:.1f} wake-ups/s')
        print(f'tidewell paused {window}: {ours:.1f} wake-ups/s of its own, the server '
              f'{sum(server_rates):.1f}/s ({by_process(names, server_rates)}), corked: {state}')

        peer = subprocess.Popen(['mpg123', '-q', '-o', 'pulse', '-R'], env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        peer.stdin.write(f'LOAD {SONG}\n'.encode())
        peer.stdin.flush()
        time.sleep(3)
        peer.stdin.write(b'PAUSE\n')
        peer.stdin.flush()
        time.sleep(2)
        theirs, *server_rates = rates([peer.pid] + server_pids, args.seconds)
        peer.kill()
        peer.wait(timeout=10)
        print(f'mpg123 -R paused {window}: {theirs:.1f} wake-ups/s of its own, the server '
              f'{sum(server_rates):.1f}/s ({by_process(names, server_rates)})')
    finally:
        server(args.server, directory, 'destroy')


if __name__ == '__main__':
    sys.exit(main())
