"""Time on the CPU of whole processes over one window, every thread counted, for the benchmarks
that set a player beside the sound server's processes; and perf stat's task-clock over the same
window, an independent count of the same threads."""
import os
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
    """perf stat -e task-clock --per-thread over the threads the processes have when it starts,
    counting only between enable() and disable() (its control FIFO), so that its window is the
    benchmark's own. Threads born later are not counted (perf attaches to those it finds)."""

    def __init__(self, pids):
        self.directory = tempfile.mkdtemp(prefix='tidewell-perf-')
        self.ctl = os.path.join(self.directory, 'ctl')
        self.ack = os.path.join(self.directory, 'ack')
        os.mkfifo(self.ctl)
        os.mkfifo(self.ack)
        self.owner = {tid: pid for pid in pids for tid in thread_times(pid)}
        self.output = os.path.join(self.directory, 'out')
        self.process = subprocess.Popen(
            ['perf', 'stat', '-x,', '--per-thread', '-e', 'task-clock', '-D', '-1',
             '--control', 'fifo:%s,%s' % (self.ctl, self.ack), '-o', self.output,
             '-p', ','.join(str(p) for p in pids)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ctl_file = open(self.ctl, 'w')
        self.ack_file = open(self.ack, 'r')

    def _command(self, word):
        self.ctl_file.write(word + '\n')
        self.ctl_file.flush()
        self.ack_file.readline()

    def enable(self):
        self._command('enable')

    def disable(self):
        self._command('disable')

    def seconds(self):
        """Seconds on the CPU by process while enabled."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait(30)
        self.ctl_file.close()
        self.ack_file.close()
        totals = {}
        with open(self.output) as f:
            for line in f:
                fields = line.strip().split(',')
                if len(fields) < 4 or fields[3] != 'task-clock' or '-' not in fields[0]:
                    continue
                try:
                    tid, value = int(fields[0].rsplit('-', 1)[1]), float(fields[1])
                except ValueError:
                    continue  # "<not counted>": the thread did not run while enabled
                pid = self.owner.get(tid)
                if pid is not None:
                    totals[pid] = totals.get(pid, 0.0) + value / 1000
        return totals


def measure_window(groups, start, seconds):
    """The time on the CPU of each process over [start, start + seconds] on the monotonic clock,
    by the threads' schedstat and, independently, by perf stat. groups: (label, pid) pairs.
    Returns [(label, seconds, how)], {label: perf seconds}, and the window actually taken."""
    pids = [pid for _, pid in groups]
    # perf finds the threads when it starts: as late as may be, with a moment to attach.
    time.sleep(max(0.0, start - 0.5 - time.monotonic()))
    perf = Perf(pids)
    time.sleep(max(0.0, start - time.monotonic()))
    before = Snapshot(pids)
    perf.enable()
    time.sleep(max(0.0, start + seconds - time.monotonic()))
    after = Snapshot(pids)
    perf.disable()
    by_perf = perf.seconds()
    ours = [(label,) + run_time(before, after, pid) for label, pid in groups]
    independent = {label: by_perf.get(pid, 0.0) for label, pid in groups}
    return ours, independent, (before.at, after.at)
