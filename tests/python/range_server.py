"""A small HTTP server of the files of one folder, with range requests, on 127.0.0.1: what a
cloud store looks like to GDAL's /vsicurl/, with the bytes it served counted.

It runs as a program of its own (`python range_server.py FOLDER` prints its port and serves
until its standard input closes): rasterio holds the interpreter lock while GDAL reads, so a
server in the reading process would wait for a lock its client holds. RangeServer starts and
stops one, and steers it through paths under /-/: answer the next requests with HTTP 500
(`fail`), hold the requests of chosen clients, told apart by their User-Agent, until released
(`hold`), and say what it served (`stats`)."""

import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
from contextlib import contextmanager

RANGE = re.compile(r"bytes=(\d*)-(\d*)$")
START_TIMEOUT = 20  # seconds


class RangeServer:
    """A server of `folder` at `url` while open (a context manager)."""

    def __init__(self, folder):
        self.folder = os.fspath(folder)
        self._process = None
        self.url = None

    def __enter__(self):
        self._process = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.folder],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = _read_line(self._process.stdout, START_TIMEOUT)
        if not port.strip().isdigit():
            self.__exit__()
            raise RuntimeError(f"the range server did not start: {port!r}")
        self.url = f"http://127.0.0.1:{port.strip()}"
        return self

    def __exit__(self, *exc):
        if self._process is not None:
            self._process.stdin.close()  # the server's sign to stop
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
            self._process.stdout.close()
        return False

    def _control(self, action, **query):
        url = f"{self.url}/-/{action}?{urllib.parse.urlencode(query)}"
        with urllib.request.urlopen(url, timeout=10) as answer:
            return json.loads(answer.read())

    def stats(self):
        """{"served": body bytes sent, "requests": [[method, path, range, user agent], ...],
        "waiting": {user agent: requests waiting now}}"""
        return self._control("stats")

    def reset(self):
        """Count from 0 again."""
        self._control("reset")

    def fail(self, count, agent=""):
        """Answer the next `count` range requests (reads of data) with HTTP 500; with `agent`,
        only those of the clients whose User-Agent starts with it."""
        self._control("fail", count=count, agent=agent)

    @contextmanager
    def hold(self, agent):
        """While open, requests whose User-Agent starts with `agent` wait, until release()."""
        self._control("hold", agent=agent)
        try:
            yield self
        finally:
            self.release()

    def release(self):
        self._control("release")

    def wait_for_waiting(self, agents, deadline):
        """Until a request of every one of `agents` (User-Agent prefixes) waits; False when
        `deadline` (of time.monotonic) passes first."""
        while time.monotonic() < deadline:
            waiting = self.stats()["waiting"]
            if all(any(agent.startswith(a) and n for agent, n in waiting.items()) for a in agents):
                return True
            time.sleep(0.05)
        return False


def _read_line(stream, timeout):
    line = []
    reader = threading.Thread(target=lambda: line.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    return line[0] if line else ""


class _State:
    def __init__(self, folder):
        self.folder = folder
        self.lock = threading.Lock()
        self.released = threading.Event()
        self.reset()

    def reset(self):
        self.served = 0
        self.requests = []
        self.failures = 0
        self.failing = ""
        self.held = None
        self.waiting = {}
        self.released.set()


def _handler(state):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):  # quiet
            pass

        def do_HEAD(self):  # noqa: N802 - the name http.server calls
            self._answer(body=False)

        def do_GET(self):  # noqa: N802
            if self.path.startswith("/-/"):
                self._steer()
            else:
                self._answer(body=True)

        def _steer(self):
            url = urllib.parse.urlparse(self.path)
            action, query = url.path[3:], dict(urllib.parse.parse_qsl(url.query))
            with state.lock:
                if action == "fail":
                    state.failures = int(query["count"])
                    state.failing = query.get("agent", "")
                elif action == "hold":
                    state.released.clear()
                    state.held = query["agent"]
                elif action == "release":
                    state.held = None
                    state.released.set()
                elif action == "reset":
                    state.reset()
                answer = {"served": state.served, "requests": state.requests, "waiting": state.waiting}
                text = json.dumps(answer).encode()
            self._send(200, text)

        def _answer(self, body):
            agent = self.headers.get("User-Agent", "")
            with state.lock:
                state.requests.append((self.command, self.path, self.headers.get("Range"), agent))
                # Only reads of data fail: GDAL passes over a failing HEAD or a missing side file.
                failing = state.failures > 0 and self.command == "GET" and self.headers.get("Range") is not None \
                    and agent.startswith(state.failing)
                state.failures -= failing
                held = state.held is not None and agent.startswith(state.held)
                if held:
                    state.waiting[agent] = state.waiting.get(agent, 0) + 1
            if failing:
                self._send(500, b"failing on purpose\n")
                return
            if held:
                state.released.wait(60)
                with state.lock:
                    state.waiting[agent] -= 1
            path = os.path.join(state.folder, urllib.parse.unquote(self.path.lstrip("/").split("?")[0]))
            if not os.path.isfile(path):
                self._send(404, b"not found\n")
                return
            size = os.path.getsize(path)
            start, end, status = 0, size - 1, 200
            match = RANGE.match(self.headers.get("Range") or "")
            if match and (match.group(1) or match.group(2)):
                if match.group(1):
                    start = int(match.group(1))
                    end = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
                else:
                    start = max(size - int(match.group(2)), 0)
                if start >= size or start > end:
                    self.send_response(416)
                    self.send_header("Content-Range", f"bytes */{size}")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
            self.send_response(status)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Length", str(end - start + 1))
            if status == 206:
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
            self.end_headers()
            if not body:
                return
            with open(path, "rb") as stream:
                stream.seek(start)
                left = end - start + 1
                try:
                    while left:
                        chunk = stream.read(min(left, 1 << 20))
                        self.wfile.write(chunk)
                        left -= len(chunk)
                        with state.lock:
                            state.served += len(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client went away (a worker killed mid-read)

        def _send(self, status, text):
            self.send_response(status)
            self.send_header("Content-Length", str(len(text)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(text)

    return Handler


def main(folder):
    state = _State(folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _handler(state))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()  # until the parent closes it, or goes away
    state.released.set()
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main(sys.argv[1])
