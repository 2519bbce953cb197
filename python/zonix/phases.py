"""How long a call spends in each of its phases, told at debug level on the "zonix.phases" logger
(one record per phase run: the phase's name and its seconds, as the record's two arguments), so
that a benchmark can say where the time goes; nothing is measured while that level is off."""

import logging
import time
from contextlib import contextmanager

log = logging.getLogger("zonix.phases")


@contextmanager
def phase(name):
    """Time the block as the phase `name`."""
    if not log.isEnabledFor(logging.DEBUG):
        yield
        return
    start = time.perf_counter()
    try:
        yield
    finally:
        log.debug("%s %.6f", name, time.perf_counter() - start)
