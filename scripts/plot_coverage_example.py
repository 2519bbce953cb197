"""Draw the covered fraction of every cell under two sample basins: docs/coverage_example.png.

Run from the repository root:  .venv/bin/python scripts/plot_coverage_example.py [output.png]
"""

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import geopandas as gpd  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

import zonix  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
SAMPLE = REPO / "data" / "sample"
BASINS = ("Alder Creek", "Nettle Spring")  # one of about 95 cells, one smaller than a cell


def main(output):
    basins = gpd.read_file(SAMPLE / "basins.gpkg").set_index("name")
    counts = zonix.zonal_stats(basins.loc[list(BASINS)], {"dem": SAMPLE / "elevation.tif"}, "count")["count"]
    figure, axes = plt.subplots(1, 2, figsize=(10, 4.2))
    for ax, name in zip(axes, BASINS):
        zonix.plot_coverage(basins.geometry[name], SAMPLE / "elevation.tif", ax=ax)
        ax.set_title(f"{name}: count {float(counts[name]):.4g} cells of 50 m", fontsize=10)
        ax.tick_params(labelsize=7)
    figure.tight_layout()
    figure.savefig(output, dpi=80)
    print(f"wrote {output}")


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else REPO / "docs" / "coverage_example.png")
