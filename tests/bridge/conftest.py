import pytest


@pytest.fixture
def quick(monkeypatch):
    monkeypatch.setenv("QUORVANINFO_LAST_QUOTE_TIMEOUT", "0.3")
