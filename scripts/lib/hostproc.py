"""Host-side helpers of the fleet and benchmark scripts: running commands,
reading a process's figures from /proc, and summarising samples.

Processes are found by walking down from a sandbox's pid 1, never by name
across the host, so only what a script started is ever looked at.
"""

import os
import statistics
import sys

# run() and pid_from_file() are the device wrapper's, shared with it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "sandbox"))
from device import pid_from_file, run  # noqa: E402,F401


def log(text):
    """A progress line on standard error. A closed pipe (| head) is ignored:
    it must not cut a clean-up short."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendants(pid):
    """Every process below PID (children, their children, ...)."""
    found, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            found.append(child)
            todo.append(child)
    return found


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def rss_kb(pid):
    """Resident memory of PID in kB, or None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid, with_children=True):
    """User plus system CPU time of PID; with_children adds that of its
    children that it has waited for (the commands a program ran)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    # After the name: state is field 0, utime 11, stime 12, cutime 13, cstime 14.
    last = 15 if with_children else 13
    return sum(int(v) for v in fields[11:last]) / os.sysconf("SC_CLK_TCK")


def open_descriptors(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return None


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def summary(values, digits=3):
    """Count, median, 95th and 99th percentiles and largest of VALUES, rounded."""
    if not values:
        return {"count": 0, "median": None, "p95": None, "p99": None, "max": None}
    r = lambda v: round(v, digits)
    return {"count": len(values), "median": r(statistics.median(values)),
            "p95": r(percentile(values, 95)), "p99": r(percentile(values, 99)), "max": r(max(values))}


def context_switches(pid):
    """Voluntary context switches of PID so far (each a wake-up after a
    wait), or None when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("voluntary_ctxt_switches:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None
