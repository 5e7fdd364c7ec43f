import importlib
import importlib.metadata
import os
import pathlib

import pytest


@pytest.mark.parametrize("name", ["quorvaninfo", "quorvaninfo.Tessaro", "quorvaninfo.Ravelin", "quorvaninfo.Provex"])
def test_packages_import(name):
    assert importlib.import_module(name).__name__ == name


def test_version_is_installed_metadata():
    version = importlib.metadata.version("quorvaninfo")
    assert version and version[0].isdigit()


def test_python_files_are_only_package_inits():
    root = pathlib.Path(importlib.import_module("quorvaninfo").__file__).parent
    python = sorted(str(p.relative_to(root)) for p in root.rglob("*.py"))
    assert python == ["Provex/__init__.py", "Ravelin/__init__.py", "Tessaro/__init__.py", "__init__.py"]
    assert all(p.stat().st_size == 0 for p in root.rglob("*.py"))


@pytest.mark.skipif(not os.environ.get("QV_SANITIZED_SITE"), reason="only in the sanitizer pass of scripts/test")
@pytest.mark.parametrize("name", ["quorvaninfo.Tessaro.candle", "quorvaninfo.Tessaro.TSRCommand",
                                  "quorvaninfo.Ravelin.RavelinCommand", "quorvaninfo.Tessaro.TSRQuote",
                                  "quorvaninfo.Ravelin.RavelinQuote"])
def test_sanitizer_pass_loads_the_sanitized_build(name):
    site = pathlib.Path(os.environ["QV_SANITIZED_SITE"]).resolve()
    assert site in pathlib.Path(importlib.import_module(name).__file__).resolve().parents
