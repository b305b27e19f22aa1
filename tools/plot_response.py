#!/usr/bin/env python3
"""Draws the filters' frequency response, as qem-devhost response --csv
measured it through the plug-in's playback hook, with the cut-off
frequencies marked.

    plot_response.py RESPONSE.csv OUT.png
"""
import csv
import math
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

# name in the CSV, label, colour, nominal cut-offs in Hz, where the -3 dB labels go (dB)
CURVES = [
    ("none_db", "none (untouched)", "#888888", [], 0),
    ("light_db", "light: low-pass 3000 Hz\n(no message chooses it)", "#9467bd", [3000], -30),
    ("muffled_db", "muffled: low-pass 1500 Hz", "#1f77b4", [1500], -33),
    ("vehicle_db", "vehicle: low-pass 800 Hz", "#2ca02c", [800], -36),
    ("radio_db", "radio: band 300-3000 Hz, gain 1.3", "#d62728", [300, 3000], -39),
]


def crossings(freqs, db):
    """Where the curve passes 3 dB below its peak, interpolated in log f."""
    peak = max(db)
    out = []
    for i in range(1, len(freqs)):
        a, b = db[i - 1] - peak + 3, db[i] - peak + 3
        if (a < 0) != (b < 0):
            la, lb = math.log10(freqs[i - 1]), math.log10(freqs[i])
            f = 10 ** (la + (lb - la) * a / (a - b))
            out.append((f, peak - 3))
    return out


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot_response.py RESPONSE.csv OUT.png")
    with open(sys.argv[1]) as f:
        rows = list(csv.DictReader(line for line in f if not line.startswith("#")))
    freqs = [float(r["frequency_hz"]) for r in rows]
    fig, ax = plt.subplots(figsize=(13, 6), dpi=100)
    for key, label, colour, nominal, label_y in CURVES:
        db = [float(r[key]) for r in rows]
        model = key.endswith("model_db")
        ax.semilogx(freqs, db, color=colour, lw=1.4 if model else 2.0, ls="--" if model else "-", label=label)
        if not nominal:
            continue
        for fc in nominal:
            ax.axvline(fc, color=colour, ls=":", lw=1)
        for f, level in crossings(freqs, db):
            ax.plot([f], [level], "o", color=colour, ms=6)
            ax.annotate("%.0f Hz" % f, (f, level), xytext=(f, label_y), ha="center", color=colour, fontsize=8,
                        arrowprops=dict(arrowstyle="-", color=colour, lw=0.6, alpha=0.6))
    ax.set_xlim(20, 20000)
    ax.set_ylim(-42, 6)
    ax.set_xlabel("frequency (Hz)")
    ax.set_ylabel("gain (dB)")
    ax.set_title("QEM Voice filters at 48000 Hz, measured with sine tones through the playback hook\n"
                 "dotted: nominal cut-offs; dots: the measured -3 dB points (below each curve's peak), their frequencies below", fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1), fontsize=8)
    fig.tight_layout()
    fig.savefig(sys.argv[2], metadata={"Software": None})
    print("plot: %s" % sys.argv[2])


if __name__ == "__main__":
    main()
