#!/usr/bin/env python3
"""Time from start to the first answered ping, the program against a plain
Node HTTP server started alongside on the same machine. Run by hand, under
the machine's port lock (the program takes its fixed ports):

    flock /tmp/velk-ports.lock python3 bench/start_bench.py [path/to/velk-agent]

Each round starts the program on a configuration folder that an earlier
start already filled (a later start: nothing changed since), then the Node
server, each timed from the spawn to the first answer read on its port by
the same polling loop. Prints each median, the ratio and the machine's load.

Environment: RUNS (15), NODE (node), NODE_PORT (18868), FIRST (1: also time
first starts on an empty configuration folder).
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build", "src", "app", "velk-agent"))
RUNS = int(os.environ.get("RUNS", "15"))
NODE = os.environ.get("NODE", "node")
NODE_PORT = int(os.environ.get("NODE_PORT", "18868"))
PORT = 6868
NODE_SERVER = (
    "require('http').createServer((q, s) => s.end('pong'))"
    f".listen({NODE_PORT}, '127.0.0.1')"
)


def answered(port, timeout=10.0):
    """Polls the port until a GET /api/ping is answered; the moment it is."""
    deadline = time.perf_counter() + timeout
    request = b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port
    while time.perf_counter() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(request)
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return time.perf_counter()
        except OSError:
            pass
    raise RuntimeError(f"no answer on port {port}")


def port_free(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    deadline = time.time() + 10
    while time.time() < deadline and not all(port_free(p) for p in (PORT, 6869, 9345)):
        time.sleep(0.01)


def time_program(env):
    t0 = time.perf_counter()
    proc = subprocess.Popen([BIN], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return (answered(PORT) - t0) * 1000
    finally:
        stop(proc)


def time_node():
    t0 = time.perf_counter()
    proc = subprocess.Popen([NODE, "-e", NODE_SERVER], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        return (answered(NODE_PORT) - t0) * 1000
    finally:
        proc.kill()
        proc.wait()


def main():
    if not os.access(BIN, os.X_OK):
        sys.exit(f"no program at {BIN} (build the velk-agent target)")
    if not port_free(PORT):
        sys.exit(f"port {PORT} is taken by another program")
    tmp = tempfile.mkdtemp(prefix="start-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"), TMPDIR=os.path.join(tmp, "tmp"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    os.makedirs(env["TMPDIR"])
    try:
        load = lambda: open("/proc/loadavg").read().split()[:3]
        print(f"machine: {os.cpu_count()} cores, load average {' '.join(load())}")
        first = []
        if os.environ.get("FIRST", "1") == "1":
            for _ in range(max(3, RUNS // 3)):
                shutil.rmtree(env["XDG_CONFIG_HOME"], ignore_errors=True)
                first.append(time_program(env))
        else:
            time_program(env)
        time_program(env)  # settle: the folder now holds what a start leaves
        program, node = [], []
        for _ in range(RUNS):
            program.append(time_program(env))
            node.append(time_node())
        p, n = statistics.median(program), statistics.median(node)
        if first:
            print(f"first start (empty folder): median {statistics.median(first):.1f} ms of {len(first)}")
        print(f"later start:  median {p:.1f} ms (min {min(program):.1f}, max {max(program):.1f}) of {RUNS}")
        print(f"node server:  median {n:.1f} ms (min {min(node):.1f}, max {max(node):.1f}) of {RUNS}")
        print(f"ratio: {p / n:.2f}x the Node server's start to first answer")
        print(f"load average after: {' '.join(load())}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
