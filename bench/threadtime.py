"""Time on the CPU of whole processes over one window, every thread counted, for the benchmarks
that set a player beside the sound server's processes; and the same threads' spans on the CPU
from perf's record of the scheduler's switches over that window, an independent count."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time


def thread_times(pid):
    """Each live thread's time on the CPU, in nanoseconds: the first field of its schedstat."""
    times = {}
    try:
        tids = os.listdir('/proc/%d/task' % pid)
    except OSError:
        return times
    for tid in tids:
        try:
            with open('/proc/%d/task/%s/schedstat' % (pid, tid)) as f:
                times[int(tid)] = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended between the listing and the read
    return times


def process_time(pid):
    """The process's CPU clock (clock_getcpuclockid's, CLOCK_SCHED), in nanoseconds: the scheduler's
    run time of all its threads, the ended ones included. /proc/PID/schedstat is not that: it is
    the main thread's alone."""
    try:
        return time.clock_gettime_ns(((~pid) << 3) | 2)
    except OSError:
        return None


class Snapshot:
    def __init__(self, pids):
        self.at = time.monotonic()
        self.threads = {pid: thread_times(pid) for pid in pids}
        self.process = {pid: process_time(pid) for pid in pids}


def run_time(before, after, pid):
    """Seconds on the CPU of the process between two snapshots, and how they were counted.

    The threads' schedstat is summed at both ends: a thread alive at both counts its difference,
    one born in the window counts whole. A thread that ended in the window took its time with it
    from the task files, and one born and ended inside it never showed there; the process clock
    keeps both, so where a thread is gone, or the process clock gained more than the threads did
    (by over a millisecond, more than the reads' spacing explains), the process clock's difference
    is the figure."""
    start, end = before.threads[pid], after.threads[pid]
    threads = sum(ns - start.get(tid, 0) for tid, ns in end.items())
    p0, p1 = before.process[pid], after.process[pid]
    ended = any(tid not in end for tid in start)
    if p0 is not None and p1 is not None and (ended or p1 - p0 - threads > 1_000_000):
        return (p1 - p0) / 1e9, 'process clock'
    return threads / 1e9, 'threads'


class Perf:
    """perf record of the machine's sched_switch and sched_wakeup events, stamped on
    CLOCK_MONOTONIC: a thread's time on the CPU is the sum of its spans between being switched in
    and out, cut to the window. Independent of the scheduler's run-time sums, which also charge a
    thread woken onto an idle CPU from its wake-up (the interrupt and the idle CPU's exit, about
    10 us a wake-up on this machine): so each process gets two figures, the bare spans, and the
    spans with such a wake-up's lead counted. (perf stat's task-clock agrees with the bare
    spans.)"""

    def __init__(self, pids):
        self.directory = tempfile.mkdtemp(prefix='tidewell-perf-')
        self.output = os.path.join(self.directory, 'perf.data')
        self.pids = pids
        self.process = subprocess.Popen(
            ['perf', 'record', '-q', '-a', '-k', 'CLOCK_MONOTONIC', '-e', 'sched:sched_switch',
             '-e', 'sched:sched_wakeup', '-o', self.output],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def seconds(self, start, end):
        """Seconds on the CPU by process, bare and with wake-ups' leads: {pid: (bare, led)},
        between start and end on the monotonic clock; a switch's own sample names the process of
        the thread switched out, so threads that ended count too."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait(60)
        pids = set(self.pids)
        script = subprocess.run(['perf', 'script', '-i', self.output, '-F',
                                 'pid,tid,cpu,time,trace', '--ns'],
                                capture_output=True, text=True).stdout
        running = {}  # cpu: (tid, since, since with the wake-up's lead)
        woken = {}  # cpu: {tid: when} of the wake-ups onto it since its last switch
        bare = {pid: 0.0 for pid in self.pids}
        led = {pid: 0.0 for pid in self.pids}
        switch = re.compile(r'(\d+)/-?\d+\s+\[(\d+)\]\s+([\d.]+):.*prev_pid=(\d+).*'
                            r'next_pid=(\d+)')
        wakeup = re.compile(r'([\d.]+):.*\bpid=(\d+) .*target_cpu=(\d+)')
        for line in script.splitlines():
            found = switch.search(line)
            if not found:
                found = wakeup.search(line)
                if found:
                    woken.setdefault(int(found.group(3)), {})[int(found.group(2))] = \
                        float(found.group(1))
                continue
            process, cpu, at, prev, following = (int(found.group(1)), int(found.group(2)),
                                                 float(found.group(3)), int(found.group(4)),
                                                 int(found.group(5)))
            tid, since, lead = running.get(cpu, (None, None, None))
            if tid == prev and process in pids:
                for totals, begin in ((bare, since), (led, lead)):
                    span = min(at, end) - max(begin, start)
                    if span > 0:
                        totals[process] += span
            waking = woken.pop(cpu, {})
            lead = waking.get(following, at) if prev == 0 else at
            running[cpu] = (following, at, lead)
        shutil.rmtree(self.directory, ignore_errors=True)
        return {pid: (bare[pid], led[pid]) for pid in self.pids}


def measure_window(groups, start, seconds):
    """The time on the CPU of each process over [start, start + seconds] on the monotonic clock,
    by the threads' schedstat and, independently, by perf's switch record. groups: (label, pid)
    pairs. Returns [(label, seconds, how)], {label: (perf's bare seconds, with wake-ups' leads)},
    and the window actually taken."""
    pids = [pid for _, pid in groups]
    # perf records the whole machine: from a moment before the window, for it to begin.
    time.sleep(max(0.0, start - 0.5 - time.monotonic()))
    perf = Perf(pids)
    try:
        time.sleep(max(0.0, start - time.monotonic()))
        before = Snapshot(pids)
        time.sleep(max(0.0, start + seconds - time.monotonic()))
        after = Snapshot(pids)
        time.sleep(0.2)
    except BaseException:
        perf.process.kill()  # no machine-wide record left running after an interrupt
        perf.process.wait()
        shutil.rmtree(perf.directory, ignore_errors=True)
        raise
    by_perf = perf.seconds(before.at, after.at)
    ours = [(label,) + run_time(before, after, pid) for label, pid in groups]
    independent = {label: by_perf.get(pid, (0.0, 0.0)) for label, pid in groups}
    return ours, independent, (before.at, after.at)
