"""A job run as users run a cluster: a scheduler and two workers as programs of their own, each in a
folder of its own, a Cloud-Optimized GeoTIFF served over HTTP with range requests, a worker lost
mid-job and then the scheduler; and GDAL's retries of a server that fails for a while."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import geopandas as gpd
import numpy as np
import pandas as pd
import psutil
import pytest
import rasterio
import shapely
from affine import Affine
from distributed import Client
from range_server import RangeServer
from rasterio.shutil import copy

import zonix

pytestmark = pytest.mark.timeout(150)

DEADLINE = 30  # seconds, for every wait on a program
BIN = Path(sys.executable).parent
STATS = ["count", "mean(v)", "max(v)", "quantile(v,q=0.9)", "majority(v)", "stdev(v)"]
CELL = 7.5
X0, Y0 = 500_000.0, 5_200_000.0
SIDE, TILE = 700, 128  # tiles cut short on the right and at the bottom
# The raster's copies under other names: GDAL keeps what it read of a URL for the life of a
# process, so a job that must make requests reads a name no process has read.
NAMES = ("cli.tif", "client.tif", "lost.tif", "retried.tif", "failing.tif", "unretried.tif")


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """(folder of the COGs, features file, features)."""
    folder = tmp_path_factory.mktemp("served")
    rng = np.random.default_rng(5)
    cells = np.round(rng.normal(50.0, 12.0, (SIDE, SIDE)) * 8).astype(np.float32) / 8
    cells[rng.random(cells.shape) < 0.02] = -9999.0
    source = folder / "source.tif"
    with rasterio.open(source, "w", driver="GTiff", width=SIDE, height=SIDE, count=1, dtype="float32",
                       crs="EPSG:32632", transform=Affine(CELL, 0, X0, 0, -CELL, Y0), nodata=-9999.0) as ds:
        ds.write(cells, 1)
    with rasterio.open(source) as ds:
        for name in NAMES:
            copy(ds, folder / name, driver="COG", blocksize=TILE, compress="deflate", overviews="NONE")
    count = 300
    x = X0 + rng.uniform(-0.05, 1.05, count) * SIDE * CELL
    y = Y0 - rng.uniform(-0.05, 1.05, count) * SIDE * CELL
    shapes = shapely.buffer(shapely.points(x, y), rng.uniform(2.0, 30.0, count) * CELL, quad_segs=4)
    features = gpd.GeoDataFrame({"id": np.arange(count)}, geometry=shapes, crs="EPSG:32632")
    path = folder / "features.gpkg"
    features.to_file(path)
    return folder, path, features


def _identical(got, want):
    assert list(got.columns) == list(want.columns)
    for name in want.columns:
        assert got[name].dtype == want[name].dtype, name
        assert got[name].to_numpy().tobytes() == want[name].to_numpy().tobytes(), name


class Programs:
    """Programs started for a test, each in a session of its own; on close every one still running,
    and every process it started, is stopped."""

    def __init__(self, root):
        self.root = root
        self.started = []

    def start(self, name, command, env=None):
        """A program run in a working folder and a temp folder of its own (under root/name)."""
        home, temp = self.root / name, self.root / name / "tmp"
        temp.mkdir(parents=True)
        log = open(home / "output.log", "wb")  # noqa: SIM115 - open while the program runs
        process = subprocess.Popen(command, cwd=home, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                   env=dict(os.environ, TMPDIR=str(temp), **(env or {})), start_new_session=True)
        log.close()
        self.started.append(process)
        return process

    def output(self, name):
        return (self.root / name / "output.log").read_text(errors="replace")

    def processes(self):
        """The processes started and every one of their descendants still there."""
        found = []
        for process in self.started:
            try:
                parent = psutil.Process(process.pid)
                found += [parent] + parent.children(recursive=True)
            except psutil.NoSuchProcess:
                pass
        return [p for p in found if p.is_running() and p.status() != psutil.STATUS_ZOMBIE]

    def close(self):
        left = self.processes()
        for process in left:
            try:
                process.terminate()
            except psutil.NoSuchProcess:
                pass
        _, alive = psutil.wait_procs(left, timeout=DEADLINE)
        for process in alive:
            process.kill()
        for process in self.started:
            process.wait(DEADLINE)


def _scheduler_address(programs):
    scheduler_file = programs.root / "scheduler.json"
    programs.start("scheduler", [str(BIN / "dask"), "scheduler", "--host", "127.0.0.1", "--port", "0",
                                 "--no-dashboard", "--scheduler-file", str(scheduler_file)])
    deadline = time.monotonic() + DEADLINE
    while not scheduler_file.exists() or not scheduler_file.read_text().strip():
        assert time.monotonic() < deadline, programs.output("scheduler")
        time.sleep(0.1)
    time.sleep(0.1)  # the file is written in one piece, but may have just been created
    return json.loads(scheduler_file.read_text())["address"]


def _worker(programs, name, address):
    # No nanny: the program is the worker, and killing it loses the worker, as losing its machine
    # does. Its GDAL tells the server who asks.
    return programs.start(name, [str(BIN / "dask"), "worker", address, "--nthreads", "1", "--no-nanny",
                                 "--host", "127.0.0.1", "--no-dashboard", "--local-directory", "local",
                                 "--death-timeout", str(DEADLINE)],
                          env={"GDAL_HTTP_USERAGENT": f"zonix-{name}"})


def _command(features, url, *more):
    return [str(BIN / "zonix"), "-r", f"v=/vsicurl/{url}", "-v", str(features), *(a for s in STATS for a in ("-s", s)),
            "--include-col", "id", *more]


def _run(command, timeout=DEADLINE):
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def test_a_cluster_of_programs_survives_a_lost_worker_and_reports_its_lost_scheduler(served, tmp_path):
    folder, path, features = served
    before = {p.pid for p in psutil.Process().children(recursive=True)}
    programs = Programs(tmp_path)
    try:
        with RangeServer(folder) as server:
            one = _run(_command(path, f"{server.url}/cli.tif"))
            assert one.returncode == 0, one.stderr
            want = zonix.zonal_stats(features, {"v": f"/vsicurl/{server.url}/client.tif"}, STATS, include_cols=["id"])
            address = _scheduler_address(programs)
            workers = {name: _worker(programs, name, address) for name in ("worker-a", "worker-b")}
            with Client(address, timeout=DEADLINE) as client:
                client.wait_for_workers(2, timeout=DEADLINE)

                # The command line, on both workers; a read of each answered 500 once, then served.
                server.fail(1, agent="zonix-worker-a")
                on_cluster = _run(_command(path, f"{server.url}/cli.tif", "--scheduler", address))
                assert on_cluster.returncode == 0, on_cluster.stderr
                assert on_cluster.stdout == one.stdout

                # A Client, and worker a lost while its first read waits at the server.
                got = {}
                call = threading.Thread(target=lambda: got.update(table=zonix.zonal_stats(
                    features, {"v": f"/vsicurl/{server.url}/client.tif"}, STATS, include_cols=["id"], workers=2)))
                with server.hold("zonix-worker-a"):
                    call.start()
                    assert server.wait_for_waiting(["zonix-worker-a"], time.monotonic() + DEADLINE)
                    workers["worker-a"].kill()
                    workers["worker-a"].wait(DEADLINE)
                call.join(DEADLINE)
                assert not call.is_alive()
                _identical(got["table"], want)

            # The scheduler lost while worker b reads: one line, and the command ends.
            with server.hold("zonix-worker-b"):
                lost = subprocess.Popen(_command(path, f"{server.url}/lost.tif", "--scheduler", address),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        stdin=subprocess.DEVNULL, env={**os.environ, "PYTHONFAULTHANDLER": "1"})
                try:
                    assert server.wait_for_waiting(["zonix-worker-b"], time.monotonic() + DEADLINE)
                    programs.started[0].send_signal(signal.SIGKILL)
                    out, err = lost.communicate(timeout=DEADLINE)
                except subprocess.TimeoutExpired:
                    # Still there: its threads' stacks (faulthandler) say where it waits.
                    lost.send_signal(signal.SIGABRT)
                    out, err = lost.communicate(timeout=DEADLINE)
                finally:
                    if lost.poll() is None:
                        lost.kill()
                        lost.communicate()
            assert lost.returncode == 1 and out == "", err
            assert len(err.splitlines()) == 1 and err.startswith("zonix: error: ") and "scheduler" in err, err
    finally:
        programs.close()
    assert not programs.processes()
    assert {p.pid for p in psutil.Process().children(recursive=True)} <= before


def test_failing_requests_are_retried_and_named_when_they_run_out(served):
    folder, _, features = served
    want = zonix.zonal_stats(features, {"v": str(folder / "source.tif")}, STATS)
    with RangeServer(folder) as server:
        server.fail(3)
        got = zonix.zonal_stats(features, {"v": f"/vsicurl/{server.url}/retried.tif"}, STATS, http_retry_delay=0.01)
        pd.testing.assert_frame_equal(got, want)
        for retries, name, note in ((2, "failing.tif", r"after 2 retries of a failing HTTP request"),
                                    (0, "unretried.tif", r"HTTP requests are not retried: http_retries=0")):
            server.reset()
            server.fail(100)
            with pytest.raises(ValueError, match=note):
                zonix.zonal_stats(features, {"v": f"/vsicurl/{server.url}/{name}"}, STATS, http_retries=retries,
                                  http_retry_delay=0.01)
            reads = [r for r in server.stats()["requests"] if r[0] == "GET" and r[2] is not None]
            assert len(reads) == retries + 1


def test_a_client_whose_scheduler_is_gone_closes_though_its_reconnect_ignores_a_cancel(tmp_path, monkeypatch):
    # Dask's connection step can swallow the cancel close sends its reconnect attempt (when its
    # own wait ends at that moment); made to happen every time here. Close then waited for the
    # attempt to run to the 30 s connect timeout.
    import distributed.client

    dask_connect = distributed.client.connect

    async def swallowing_one_cancel(*args, **kwargs):
        try:
            return await dask_connect(*args, **kwargs)
        except asyncio.CancelledError:
            return await dask_connect(*args, **kwargs)

    monkeypatch.setattr(distributed.client, "connect", swallowing_one_cancel)
    programs = Programs(tmp_path)
    try:
        address = _scheduler_address(programs)
        with zonix.distributed.connect(address, workers=1):
            client = distributed.client.default_client()
            programs.started[0].send_signal(signal.SIGKILL)
            programs.started[0].wait(DEADLINE)
            deadline = time.monotonic() + DEADLINE
            while client.status != "connecting":
                assert time.monotonic() < deadline, client.status
                time.sleep(0.01)
            left = time.monotonic()
        assert client.status == "closed"
        assert time.monotonic() - left < 10  # the reconnect runs on for 30 s
    finally:
        programs.close()
