#!/usr/bin/env python3
"""A small fleet from end to end: scripts/fleet with two screens in one group,
a short broker outage and the supervisor's shortest delays. Checks what the
figures say (every screen started, reported, took each group command and
came back after the restart, nothing of the fleet left running), not how
long anything took. With --tls, the same over mutual TLS with one identity
per screen: the second screen is revoked before the restart, so it must
stay out while the first comes back.

Usage: fleet_smoke.py BUILD_DIR [--tls]    (exit 77: skipped, no supervisor)
"""

import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    build = sys.argv[1]
    tls = sys.argv[2:] == ["--tls"]
    supervisor = os.path.join(ROOT, "deploy", "nimbusd-supervisor")
    if not os.access(supervisor, os.X_OK):
        print("skipped: no %s" % supervisor)
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        figures = os.path.join(tmp, "fleet.json")
        workdir = os.path.join(tmp, "fleet")
        result = subprocess.run(
            [os.path.join(ROOT, "scripts", "fleet"), "--screens", "2", "--groups", "1", "--rounds", "1",
             "--outage", "2", "--min-delay", "1", "--max-delay", "2", "--settle", "60", "--fanout-timeout", "15",
             "--back-timeout", "60", "--no-build", "--build", build,
             "--dir", workdir, "--json", figures] + (["--tls", "--handshakes", "10"] if tls else []),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=600)
        print(result.stdout)
        if result.returncode != 0:
            print("FAILED: scripts/fleet exited with %d" % result.returncode)
            return 1
        with open(figures) as f:
            r = json.load(f)
        checks = [
            ("every device started", r["startup"]["failed_to_start"] == 0),
            ("every screen reported its group", r["startup"]["never_reported"] == 0),
            ("every screen took every group command", all(f["never"] == 0 for f in r["fanout"])),
            ("the fan-out ran before and after the restart", len(r["fanout"]) == 2),
            ("every screen came back after the restart", r["restart"]["never_back"] == 0),
            ("the broker saw the reconnections", r["restart"]["peak_connections_per_second"] >= 1),
            ("no device of the fleet still runs", not still_running(workdir)),
        ] + (tls_checks(r) if tls else [("both agents ran at the end", r["footprint"]["agents_running"] == 2)])
        failed = [name for name, ok in checks if not ok]
        for name in failed:
            print("FAILED: " + name)
        return 1 if failed else 0


def tls_checks(r):
    t = r["tls"]
    return [
        ("each screen got its certificate", t["issued"] == 2),
        ("the broker's CPU per handshake was measured", t["probes"]["handshake_ms"] is not None),
        ("the screen left after the revocation came back", r["restart"]["screens_cut_off"] == 1),
        ("the revoked screen never had a session again", t["revoked"]["sessions_after_restart"] == 0),
        ("the broker refused the revoked screen", t["revoked"]["handshakes_refused"] >= 1),
    ]


def still_running(workdir):
    sandbox = os.path.join(ROOT, "sandbox", "device-sandbox")
    dirs = [os.path.join(workdir, "hub")]
    screens = os.path.join(workdir, "screens")
    dirs += [os.path.join(screens, d) for d in os.listdir(screens)] if os.path.isdir(screens) else []
    return any(subprocess.run([sandbox, "status", d], stdout=subprocess.DEVNULL).returncode == 0 for d in dirs)


if __name__ == "__main__":
    sys.exit(main())
