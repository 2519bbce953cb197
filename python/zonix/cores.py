"""How many threads a call computes on: `threads=None` means every core the process may use."""

import numbers
import os


def available():
    """The cores this process may run on (its CPU affinity), at least 1."""
    try:
        return max(len(os.sched_getaffinity(0)), 1)
    except (AttributeError, OSError):  # a platform without affinity
        return max(os.cpu_count() or 1, 1)


def threads_for(threads):
    """The number of engine threads for the `threads` argument: None gives available(); otherwise a
    positive int, which is used as given. Raises ValueError for anything else."""
    if threads is None:
        return available()
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 1:
        raise ValueError(f"threads must be a positive integer or None (every core), got {threads!r}")
    return int(threads)
