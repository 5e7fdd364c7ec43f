import importlib
import importlib.metadata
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
