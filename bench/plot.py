"""Draws the README's benchmark figure from `bench.py --results` output.

    python bench/plot.py RESULTS.json OUT.png

Left: recall@10 against queries per second for every library of
`bench.py approx` (one point per ef_search). Right: the single-query
latency table of `bench.py flat`. The footer names the machine and the data;
every library ran in the same process, on one thread, timed round-robin.
"""
import io
import json
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend must be chosen first)
from PIL import Image  # noqa: E402  (installed with matplotlib)

STYLE = {"lumora": ("tab:red", "o"), "hnswlib": ("tab:blue", "s"),
         "usearch": ("tab:green", "^"), "faiss": ("tab:purple", "D"),
         "numpy": ("tab:gray", "v"), "lumora+relink": ("darkred", "*")}


def draw_curves(axes, approx):
    for name, curve in approx["curves"].items():
        colour, marker = STYLE.get(name, ("black", "x"))
        recalls = [recall for _, recall, _ in curve]
        qps = [rate for _, _, rate in curve]
        axes.plot(recalls, qps, marker=marker, color=colour, label=name,
                  linewidth=2.2 if name.startswith("lumora") else 1.2, markersize=4)
    axes.set_yscale("log")
    axes.set_xlabel(f"recall@{approx['k']}")
    axes.set_ylabel("queries per second (one query per call)")
    axes.set_title(f"ApproxIndex vs peers: {approx['rows']:,} x {approx['dim']}, L2, "
                   f"M={approx['m']}, ef_construction={approx['ef_construction']}",
                   fontsize=9)
    axes.grid(True, which="both", linewidth=0.4, alpha=0.5)
    axes.legend(fontsize=8, loc="lower left")


def micros(seconds):
    return "-" if seconds is None else f"{seconds * 1e6:,.0f}"


def draw_table(axes, flat):
    libraries = [name for name in ("lumora", "numpy", "faiss")
                 if any(name in case["seconds"] for case in flat["cases"])]
    rows = [[f"{case['rows']:,} x {case['dim']} {case.get('data', '')}".strip(), case["metric"]]
            + [micros(case["seconds"].get(name)) for name in libraries]
            for case in flat["cases"]]
    axes.axis("off")
    table = axes.table(cellText=rows, colLabels=["data", "metric"] + libraries,
                       loc="center", cellLoc="right")
    table.auto_set_font_size(False)
    table.set_fontsize(8)
    table.scale(1.0, 1.3)
    axes.set_title(f"FlatIndex exact search, k={flat['k']}:\n"
                   "microseconds per query (lower is better)", fontsize=9)


def footer(results):
    machine = results["machine"]
    parts = [f"lumora {machine['lumora']}, Python {machine['python']}, {machine['cpu']} "
             f"({machine['cores']} cores), {machine['system']}"]
    approx = results.get("approx")
    if approx:
        parts.append(f"data: {approx['rows']:,} clustered float32 vectors "
                     f"({approx['clusters']} centres, spread {approx['spread']}), "
                     f"{approx['queries']:,} queries near stored rows")
    parts.append("every library ran in the same process, on one thread, "
                 "timed round-robin; best of several rounds")
    return "\n".join(parts)


def plot(results, out_path):
    panels = [name for name in ("approx", "flat") if name in results]
    if not panels:
        raise SystemExit("plot: the results hold neither 'approx' nor 'flat' figures")
    figure, axes = plt.subplots(1, len(panels), figsize=(5.2 * len(panels), 4.4),
                                squeeze=False)
    for axis, name in zip(axes[0], panels):
        (draw_curves if name == "approx" else draw_table)(axis, results[name])
    figure.text(0.01, 0.01, footer(results), fontsize=6.5, va="bottom", color="0.3")
    figure.tight_layout(rect=(0, 0.1, 1, 1))
    os.makedirs(os.path.dirname(out_path) or ".", exist_ok=True)
    drawn = io.BytesIO()
    figure.savefig(drawn, format="png", dpi=90)
    plt.close(figure)
    # A 64-colour palette keeps the committed figure at a few tens of KB.
    Image.open(drawn).convert("RGB").quantize(64).save(out_path, optimize=True)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__.splitlines()[2].strip())
    with open(argv[1]) as source:
        plot(json.load(source), argv[2])
    print(f"wrote {argv[2]}")


if __name__ == "__main__":
    main(sys.argv)
