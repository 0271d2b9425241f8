"""The fleet over mutual TLS: one identity per screen from the operator's CA
(`nimbusctl pki`), the broker's screens' listener with the revocation list
and the per-screen ACL, and what only TLS costs or shows at scale: the
issuing, the broker's processor time per handshake, and a screen revoked
while the fleet runs.

Everything lives in the fleet's work directory: the CA (WORK/ca, 0700, its
key never leaves it), the broker's own files (WORK/broker-files, shown to
the hub read-only at BROKER_IN_HUB) and a probe identity (WORK/probe).
"""

import concurrent.futures
import os
import re
import shutil
import subprocess
import time

from hostproc import cpu_seconds, log, run

BROKER_IN_HUB = "/opt/fleet-broker"
TLS_PORT = 8883
PROBE_ID = "fleet-probe"  # an identity for the handshake probes, not a screen
PROBE_TOPIC = "kv30/screen/cloud/heartbeat[-flat]/" + PROBE_ID
# A handshake the broker refused (a revoked or unknown certificate).
REFUSED = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d): OpenSSL Error.*certificate verify failed")


class FleetPki:
    def __init__(self, workdir, nimbusctl, hosts, login):
        self.nimbusctl = nimbusctl
        self.login = login  # (user, password) of the password listener
        self.ca = os.path.join(workdir, "ca")
        self.broker_dir = os.path.join(workdir, "broker-files")
        self.probe_dir = os.path.join(workdir, "probe")
        self.workdir = workdir
        # The agents connect to their built-in host names; the probes to the
        # hub's loopback address.
        self.hosts = list(hosts) + ["127.0.0.1"]
        self.figures = {}

    def pki(self, *args):
        return run([self.nimbusctl, "pki"] + list(args), stdout=subprocess.PIPE).stdout

    def hub_options(self):
        return ["--ro-bind", "%s:%s" % (self.broker_dir, BROKER_IN_HUB)]

    def make_ca(self):
        """The CA, the broker's certificate and its directory; returns the
        listener's mosquitto lines as the hub sees its files."""
        self.pki("init", "--dir", self.ca)
        hosts = sum((["--host", h] for h in self.hosts), [])
        lines = self.pki("broker", "--dir", self.ca, "--out", self.broker_dir, "--owner", "mosquitto",
                         "--port", str(TLS_PORT), *hosts)
        self.pki("issue", "--dir", self.ca, "--screen", PROBE_ID, "--out", self.probe_dir, "--days", "2")
        return lines.replace(self.broker_dir, BROKER_IN_HUB)

    def issue(self, screen_ids, screens_root):
        """One certificate and key per screen in one batch, each in the
        screen's device tree; records how long the batch took."""
        listing = os.path.join(self.workdir, "screens.txt")
        with open(listing, "w") as f:
            f.write("".join(s + "\n" for s in screen_ids))
        t0 = time.time()
        self.pki("issue", "--dir", self.ca, "--screens-from", listing, "--out", screens_root)
        spent = time.time() - t0
        self.figures["issued"] = len(screen_ids)
        self.figures["issue_seconds"] = round(spent, 2)
        log("  %d certificates issued in %.1f s" % (len(screen_ids), spent))

    @staticmethod
    def install_settings(screen_dir):
        """The screen's "/software/mqtt.ini": the lines that came with its tree."""
        shutil.copyfile(os.path.join(screen_dir, "software", "mqtt.ini.tls"),
                        os.path.join(screen_dir, "software", "mqtt.ini"))

    def configure_hub(self, hub_dir, listener_lines, restart):
        """Adds the screens' listener to the hub's broker (its password
        listener on 1883 stays, for the observer and the console), then
        restarts it."""
        conf = os.path.join(hub_dir, "sandbox", "conf", "mosquitto.conf")
        with open(conf) as f:
            text = f.read()
        lines = listener_lines.replace("per_listener_settings true\n", "")
        with open(conf, "w") as f:
            f.write("per_listener_settings true\n" + text + lines)
        restart()

    def revoke(self, screen_id):
        """Revokes the screen and hands the broker the new list (the
        broker reads it at its next start)."""
        self.pki("revoke", "--dir", self.ca, "--screen", screen_id)
        self.pki("broker", "--dir", self.ca, "--out", self.broker_dir, "--owner", "mosquitto",
                 "--port", str(TLS_PORT))

    # -- the broker's processor time per handshake

    def _probe(self, netns, tls, n):
        identity = os.path.join(self.probe_dir, "software", "tls")
        if tls:
            auth = ["-p", str(TLS_PORT), "--cafile", os.path.join(identity, "ca.pem"),
                    "--cert", os.path.join(identity, "identity", "screen.pem"),
                    "--key", os.path.join(identity, "identity", "screen.key")]
        else:
            auth = ["-p", "1883", "-u", self.login[0], "-P", self.login[1]]
        return subprocess.run(netns(["mosquitto_pub", "-h", "127.0.0.1", "-V", "mqttv31", "-q", "0",
                                     "-i", "probe-%d" % n, "-t", PROBE_TOPIC, "-m", "x"] + auth),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0

    def _broker_cpu_for(self, broker_pids, netns, tls, count):
        pids = broker_pids()
        before = sum(cpu_seconds(p, with_children=False) or 0 for p in pids)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            ok = sum(pool.map(lambda n: self._probe(netns, tls, n), range(count)))
        after = sum(cpu_seconds(p, with_children=False) or 0 for p in pids)
        return after - before, ok

    def measure_handshakes(self, broker_pids, netns, count):
        """The broker's processor time for COUNT connections (connect,
        publish, disconnect) over mutual TLS and as many in clear text: the
        difference per connection is what the handshake costs it."""
        log("fleet: %d probe connections over mutual TLS and %d in clear text" % (count, count))
        tls_cpu, tls_ok = self._broker_cpu_for(broker_pids, netns, True, count)
        plain_cpu, plain_ok = self._broker_cpu_for(broker_pids, netns, False, count)
        if not tls_ok or not plain_ok:
            log("  probes that failed: %d over TLS, %d in clear text" % (count - tls_ok, count - plain_ok))
        per = lambda cpu, ok: round(1000 * cpu / ok, 2) if ok else None
        self.figures["probes"] = {
            "tls_connections": tls_ok, "plain_connections": plain_ok,
            "tls_ms_per_connection": per(tls_cpu, tls_ok),
            "plain_ms_per_connection": per(plain_cpu, plain_ok),
            "handshake_ms": round(per(tls_cpu, tls_ok) - per(plain_cpu, plain_ok), 2)
            if tls_ok and plain_ok else None}

    # -- the revoked screen

    @staticmethod
    def count_logged(broker_log, pattern, since):
        """Lines of the broker's log that PATTERN matches, its group 1 a
        time stamp from SINCE on (whole seconds)."""
        n = 0
        with open(broker_log, errors="replace") as f:
            for line in f:
                m = pattern.match(line)
                if m and time.mktime(time.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S")) >= int(since):
                    n += 1
        return n

    def refused_handshakes(self, broker_log, since):
        return self.count_logged(broker_log, REFUSED, since)

    def sessions_of(self, broker_log, screen_id, since):
        return self.count_logged(broker_log, re.compile(
            r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d): New client connected .* u'%s'\)" % re.escape(screen_id)),
            since)

    @staticmethod
    def refused_exits(starts_log, since):
        """The agent's exits with the connect-failure status since SINCE,
        from its supervisor's log ("exit WHEN EPOCH STATUS RAN")."""
        n = 0
        try:
            with open(starts_log) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 4 and fields[0] == "exit" and int(fields[2]) >= int(since) \
                            and fields[3] == "255":
                        n += 1
        except (OSError, ValueError):
            pass
        return n

    def check_revoked(self, screen, broker_log, starts_log, since, timeout):
        """Waits until the broker has refused a handshake since the restart
        (the revoked screen is the only one it refuses; its supervisor
        retries with its back-off), then records whether the broker ever
        let that screen in."""
        deadline = time.time() + timeout
        while self.refused_handshakes(broker_log, since) == 0 and time.time() < deadline:
            time.sleep(1)
        self.figures["revoked"] = {
            "screen": screen,
            "sessions_after_restart": self.sessions_of(broker_log, screen, since),
            "handshakes_refused": self.refused_handshakes(broker_log, since),
            "agent_refused": self.refused_exits(starts_log, since)}
        log("  revoked %s: %d sessions since the restart, %d handshakes refused" % (
            screen, self.figures["revoked"]["sessions_after_restart"],
            self.figures["revoked"]["handshakes_refused"]))


def tls_rows(r, fmt):
    """The mutual-TLS rows of the fleet's table."""
    t = r.get("tls")
    if not t:
        return []
    rows = [("mutual TLS", "certificates issued in one batch (pki issue --screens-from)",
             "%d in %s (%s each)" % (t["issued"], fmt(t["issue_seconds"]),
                                    fmt(t["issue_seconds"] / max(1, t["issued"]) * 1000, "ms")))]
    p = t.get("probes")
    if p:
        rows.append(("", "broker CPU per handshake (TLS minus clear-text connection, %d each)"
                     % p["tls_connections"], fmt(p["handshake_ms"], "ms")))
        rows.append(("", "broker CPU per connection: mutual TLS / clear text",
                     "%s / %s" % (fmt(p["tls_ms_per_connection"], "ms"), fmt(p["plain_ms_per_connection"], "ms"))))
    s = t.get("storm")
    if s:
        rows.append(("", "broker CPU from its restart until every screen was back (per reconnection)",
                     "%s (%s)" % (fmt(s["cpu_seconds"]), fmt(s["ms_per_reconnection"], "ms"))))
    v = t.get("revoked")
    if v:
        rows.append(("", "revoked before the restart: %s; its sessions since (goal 0)" % v["screen"],
                     str(v["sessions_after_restart"])))
        rows.append(("", "handshakes the broker refused since the restart / its agent's exits (status 255)",
                     "%d / %d" % (v["handshakes_refused"], v["agent_refused"])))
    return rows
