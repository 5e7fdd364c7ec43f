"""Timing shared by the benchmarks."""

import time


def best_of(runs, fn):
    """Best time of `runs` calls; the previous result is freed before each."""
    best, result = float("inf"), None
    for _ in range(runs):
        result = None
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result
