"""The zonix command: zonal statistics from files, as a table file or CSV on standard output."""

import argparse
import os
import re
import sys
import warnings
from contextlib import ExitStack

from . import __version__, distributed
from .api import compute
from .writers import build_output, check_output, write_csv

EPILOG = """\
examples:
  zonix -r dem=elevation.tif -v basins.gpkg -s count -s "mean(dem)" --include-col name
  zonix -r dem=elevation.tif -w pop=population.tif -v basins.gpkg \\
        -s "weighted_mean(dem,pop)" -s "quantile(dem,q=0.9)" -o stats.parquet

Without -o the table is written to standard output as CSV; list results are JSON arrays.
"""


def _raster_argument(text):
    """NAME=PATH names the raster; a bare PATH is named after the file."""
    match = re.fullmatch(r"(\w+)=(.+)", text)
    return {match.group(1): match.group(2)} if match else text


def _positive(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {value}")
    return value


def build_parser():
    parser = argparse.ArgumentParser(
        prog="zonix", formatter_class=argparse.RawDescriptionHelpFormatter, epilog=EPILOG,
        description="Zonal statistics of rasters over vector features, with exact cell coverage.")
    parser.add_argument("-r", "--raster", dest="rasters", action="append", required=True, type=_raster_argument,
                        metavar="[NAME=]PATH", help="values raster (repeatable); a multi-band file gives one raster "
                        "per band")
    parser.add_argument("-w", "--weights", dest="weights", action="append", default=[], type=_raster_argument,
                        metavar="[NAME=]PATH", help="weights raster (repeatable)")
    parser.add_argument("-v", "--vectors", required=True, metavar="PATH", help="vector file of the features")
    parser.add_argument("-s", "--stat", dest="stats", action="append", required=True, metavar="DESCRIPTOR",
                        help='stat descriptor (repeatable), e.g. mean, "mean(dem)", "m=mean(dem)", '
                        '"quantile(dem,q=0.9)"')
    parser.add_argument("--include-col", dest="include_cols", action="append", default=[], metavar="COLUMN",
                        help="input column to copy to the output (repeatable)")
    parser.add_argument("--include-geom", action="store_true", help="copy the input geometry to the output")
    parser.add_argument("--strategy", choices=("feature", "raster"), default="feature",
                        help="process feature by feature (default) or raster block by block")
    parser.add_argument("--max-cells", type=_positive, metavar="N", help="largest block of cells read at once")
    parser.add_argument("--progress", action="store_true", help="show a progress bar on standard error")
    parser.add_argument("--workers", type=_positive, metavar="N", help="compute on N worker processes: a local "
                        "cluster on 127.0.0.1, or the --scheduler's workers (default: all of them)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="Dask scheduler to compute on, e.g. "
                        "tcp://10.0.0.5:8786")
    parser.add_argument("-o", "--output", metavar="PATH", help="output file: .csv, .parquet, .gpkg or .geojson")
    parser.add_argument("--version", action="version", version=f"zonix {__version__}")
    return parser


def _one_line(err):
    return " ".join(str(err).split()) or type(err).__name__


def run(args):
    if args.output is not None:
        check_output(args.output)
    geometry_file = args.output is not None and args.output.lower().endswith((".gpkg", ".geojson"))
    with ExitStack() as stack:
        workers = args.workers
        if args.scheduler is not None:
            workers = stack.enter_context(distributed.connect(args.scheduler, workers))
        result = compute(args.vectors, args.rasters, args.stats, weights=args.weights or None,
                         include_cols=args.include_cols, with_geometry=args.include_geom or geometry_file,
                         strategy=args.strategy, max_cells_in_memory=args.max_cells, progress=args.progress,
                         workers=workers)
    if args.output is None:
        write_csv(result, sys.stdout, args.include_geom)
    else:
        build_output(result, args.output, args.include_geom)


def main(argv=None):
    """Run the command; returns the exit status (0 done, 1 bad input or failed run, 2 bad usage)."""
    args = build_parser().parse_args(argv)
    error = None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            run(args)
        except KeyboardInterrupt:
            return 130
        except BrokenPipeError:
            # The reader went away (zonix ... | head): stop quietly, also at interpreter exit.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            return 0
        except (OSError, ValueError, TypeError, RuntimeError, ImportError, KeyError, IndexError) as err:
            error = err
    for warning in caught:
        print(f"zonix: warning: {_one_line(warning.message)}", file=sys.stderr)
    if error is not None:
        print(f"zonix: error: {_one_line(error)}", file=sys.stderr)
        return 1
    return 0
