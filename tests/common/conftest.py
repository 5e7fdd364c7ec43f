import importlib
import os
import sys

import pytest


@pytest.fixture(scope="session")
def probe():
    """The test-only module that exposes the shared helpers (built by scripts/test)."""
    folder = os.environ.get("QUORVANINFO_PROBE_DIR")
    if not folder:
        pytest.skip("the probe module is built and found by scripts/test")
    sys.path.insert(0, folder)
    try:
        return importlib.import_module("_qv_probe")
    finally:
        sys.path.remove(folder)
