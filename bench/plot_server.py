#!/usr/bin/env python3
"""Plots the server figures that bench_server writes with --csv: messages per
second and p50 handling latency against the number of nearby players in a
position update, for the plug-in and the two peers.

    python3 bench/plot_server.py build/bench/server.csv build/bench/server.png

Needs python3-matplotlib (Debian's package)."""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    rows = list(csv.DictReader(open(argv[1])))
    servers = []
    for r in rows:
        if r["server"] not in servers:
            servers.append(r["server"])
    style = {"plug-in": ("tab:blue", "o"), "Boost.Beast": ("tab:orange", "s"), "websocketpp": ("tab:green", "^")}
    fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
    for name in servers:
        # Position updates with numbers as a game writes them (files without
        # the column have those alone).
        pts = sorted((int(r["players"]), float(r["msgs_per_s"]), float(r["p50_us"]), float(r["p99_us"]))
                     for r in rows if r["server"] == name and int(r["players"]) > 0
                     and r.get("numbers", "game") == "game")
        if not pts:
            continue
        colour, marker = style.get(name, ("tab:gray", "x"))
        players = [p[0] for p in pts]
        left.plot(players, [p[1] for p in pts], marker=marker, color=colour, label=name)
        right.plot(players, [p[2] for p in pts], marker=marker, color=colour, label=name + " p50")
        right.plot(players, [p[3] for p in pts], marker=marker, color=colour, linestyle=":", alpha=0.6,
                   label=name + " p99")
    for ax in (left, right):
        ax.set_xscale("log", base=2)
        ax.set_yscale("log")
        ax.set_xticks([1, 16, 64, 256])
        ax.set_xticklabels(["1", "16", "64", "256"])
        ax.set_xlabel("nearby players in each position update (game numbers)")
        ax.grid(True, which="both", alpha=0.3)
    left.set_ylabel("messages handled per second")
    left.set_title("throughput, one client, unpaced stream")
    right.set_ylabel("microseconds")
    right.set_title("handling latency, one message then a ping")
    left.legend()
    right.legend(fontsize=7, ncol=1)
    fig.suptitle("WebSocket server over loopback, same message handler in all three", fontsize=11)
    fig.tight_layout()
    fig.savefig(argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
