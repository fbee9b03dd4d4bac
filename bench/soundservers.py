"""The tests' private sound servers, for the benchmarks that play through them: starting and
stopping one (tests/pipewire/server.sh, tests/pulse/server.sh), the environment a client needs,
and the server's own processes."""
import os
import re
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = {'pipewire': os.path.join(ROOT, 'tests', 'pipewire', 'server.sh'),
           'pulse': os.path.join(ROOT, 'tests', 'pulse', 'server.sh')}
# The processes whose CPU and wake-ups are the server's: on PipeWire the session manager too,
# which wakes with the graph's changes.
NAMES = {'pipewire': ('pipewire', 'wireplumber', 'pipewire-pulse'), 'pulse': ('pulseaudio',)}


def server(kind, directory, command):
    """start, stop or destroy the server of that kind in the directory."""
    subprocess.run(['bash', SCRIPTS[kind], directory, command], check=True)


def server_environment(kind, directory):
    """This process's environment for a client of the server: its variables set, the ones that
    would point elsewhere (another server, a display, an output asked for) removed."""
    text = subprocess.run(['bash', SCRIPTS[kind], directory, 'env'], check=True,
                          capture_output=True, text=True).stdout
    env = dict(os.environ)
    for name, value in re.findall(r"(\w+)='([^']*)'", text):
        env[name] = value
    for line in text.splitlines():
        if line.startswith('unset '):
            for name in line.split()[1:]:
                env.pop(name, None)
    for name in ('DISPLAY', 'WAYLAND_DISPLAY', 'SDL_AUDIODRIVER', 'TIDEWELL_OUTPUT'):
        env.pop(name, None)
    return env


def server_pids(kind, env):
    """The server's processes: those of its names that run in this server's directory."""
    return [pid for _, pid in server_processes(kind, env)]


def server_processes(kind, env):
    """The server's processes as (name, pid), in the order of NAMES."""
    pids = []
    for name in NAMES[kind]:
        out = subprocess.run(['pgrep', '-x', name], capture_output=True, text=True).stdout
        for pid in out.split():
            try:
                with open('/proc/%s/environ' % pid, 'rb') as f:
                    if env['XDG_RUNTIME_DIR'].encode() in f.read():
                        pids.append((name, int(pid)))
            except OSError:
                pass
    return pids
