"""Draws a fleet run's figures (the JSON of scripts/fleet) as PNG files:

  fleet-fanout.png        publish -> duty cycle for every screen, one sorted
                          curve per fan-out round, median and p99 marked;
  fleet-reconnections.png connections per second the broker saw around its
                          restart, the outage shaded;
  fleet.png               both side by side, small enough for the docs.

Each picture carries the command and date of the run that made it.

Usage: /usr/bin/python3 fleet_plot.py FIGURES.json OUT_DIR
(Debian's python3-matplotlib; no display needed.)
"""

import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def title_of(r):
    tls = ", mutual TLS" if r.get("tls") is not None else ""
    return "%d screens, %d groups, %s, %s%s" % (r["screens"], r["groups"], r["broker"], r["program"], tls)


def caption(fig, r):
    fig.text(0.01, 0.01, "%s  (%s)" % (r.get("command", "scripts/fleet"), r.get("date", "")),
             fontsize=7, color="0.35", ha="left", va="bottom")


def percentile(ordered, p):
    rank = max(1, -(-len(ordered) * p // 100))
    return ordered[int(rank) - 1]


def draw_fanout(ax, r):
    rounds = [f for f in r.get("fanout", []) if f.get("latencies")]
    for i, f in enumerate(rounds):
        values = [1000 * v for v in f["latencies"]]
        label = "round %d%s: median %.0f ms, p99 %.0f ms" % (
            i + 1, " (after restart)" if i == len(rounds) - 1 and "restart" in r else "",
            percentile(values, 50), percentile(values, 99))
        ax.plot(range(1, len(values) + 1), values, drawstyle="steps-post", label=label)
        missing = f.get("never", 0)
        if missing:
            ax.annotate("%d never" % missing, xy=(len(values), values[-1]), fontsize=7)
    ax.set_xlabel("screens, fastest to slowest")
    ax.set_ylabel("publish -> duty cycle (ms)")
    ax.set_title("group fan-out per screen\n(%d groups, one SetBrightness each)" % r["groups"], fontsize=9)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7, loc="upper left")


def draw_reconnections(ax, r):
    b = r.get("restart") or {}
    series = b.get("connections_per_second") or []
    started = b.get("started_after_stop_seconds", b.get("outage_seconds", 0))
    if series:
        xs = list(range(min(t for t, _ in series), max(t for t, _ in series) + 1))
        counts = dict((t, n) for t, n in series)
        ax.bar(xs, [counts.get(x, 0) for x in xs], width=1.0, color="tab:blue", label="connections")
    ax.axvspan(0, started, color="0.85", label="broker down")
    ax.set_xlabel("seconds after the broker stopped")
    ax.set_ylabel("connections per second")
    note = ""
    if b:
        note = "back: all after %ss, peak %d/s, never back %d" % (
            b.get("all_back_seconds"), b.get("peak_connections_per_second", 0), b.get("never_back", 0))
    ax.set_title("reconnections around the broker restart" + ("\n" + note if note else ""), fontsize=9)
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7, loc="upper right")


def save(fig, path):
    fig.savefig(path, dpi=80)
    plt.close(fig)
    print("fleet: drew %s" % path)


def main():
    with open(sys.argv[1]) as f:
        r = json.load(f)
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name, draw in (("fleet-fanout.png", draw_fanout), ("fleet-reconnections.png", draw_reconnections)):
        fig, ax = plt.subplots(figsize=(7, 4))
        fig.suptitle(title_of(r), fontsize=10)
        draw(ax, r)
        caption(fig, r)
        fig.tight_layout(rect=(0, 0.04, 1, 1))
        save(fig, os.path.join(out, name))
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4))
    fig.suptitle(title_of(r), fontsize=10)
    draw_fanout(left, r)
    draw_reconnections(right, r)
    caption(fig, r)
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    save(fig, os.path.join(out, "fleet.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
