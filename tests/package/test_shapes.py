"""Every module as a script sees it, from the table in support/modules.py:
its name and package, its own names in order with the modules and objects it
imported; its functions, classes and methods as those of Python code (plain
functions, positional-or-keyword parameters, defaults, the interpreter's
TypeError for a missing argument before any body runs); and a second import
that gives the same module and runs no body again."""

import importlib
import inspect
import json
import subprocess
import sys

import pytest

from support import modules

NAMES = list(modules.MODULES)
FUNCTIONS = [(m, f) for m in NAMES for f in modules.MODULES[m].get("functions", {})]
CLASSES = [(m, c) for m in NAMES for c in modules.MODULES[m].get("classes", {})]
METHODS = [(m, c, k) for m, c in CLASSES for k in modules.methods(m, c)]


@pytest.fixture(scope="module")
def imported_names():
    """Each module's own names in order as a fresh interpreter's import leaves
    them (a test that deletes a name and puts it back moves it to the end)."""
    code = ("import importlib, json, sys\n"
            "print(json.dumps({n: [k for k in vars(importlib.import_module(n))"
            " if not (k.startswith('__') and k.endswith('__'))] for n in sys.argv[1:]}))")
    done = subprocess.run([sys.executable, "-c", code, *NAMES], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def plain_function(fn, name, qualname, module, params, defaults):
    """A function of Python code `name(params...)`, every parameter
    positional-or-keyword, `defaults` for the last ones; one required
    argument short, it fails naming that argument."""
    assert inspect.isfunction(fn)
    assert (fn.__name__, fn.__qualname__, fn.__module__, fn.__doc__) == (name, qualname, module, None)
    assert fn.__defaults__ == defaults and fn.__kwdefaults__ is None
    sig = inspect.signature(fn)
    assert list(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    required = len(params) - len(defaults or ())
    if required:
        with pytest.raises(TypeError, match=rf"{name}\(\) missing 1 required positional argument: '{params[required - 1]}'"):
            fn(*["x"] * (required - 1))


@pytest.mark.parametrize("name", NAMES)
def test_namespace(name, imported_names):
    module = importlib.import_module(name)
    entry = modules.MODULES[name]
    assert module.__name__ == name and module.__package__ == name.rpartition(".")[0]
    assert module.__doc__ is None
    assert imported_names[name] == modules.namespace(name)
    for attr, imported in entry["imports"].items():
        assert getattr(module, attr) is importlib.import_module(imported), attr
    for attr, (source, source_attr) in entry.get("from_imports", {}).items():
        assert getattr(module, attr) is getattr(importlib.import_module(source), source_attr), attr


@pytest.mark.parametrize("name, function", FUNCTIONS)
def test_functions(name, function):
    fn = getattr(importlib.import_module(name), function)
    params = modules.MODULES[name]["functions"][function]
    plain_function(fn, function, function, name, params, modules.defaults(name, function))


@pytest.mark.parametrize("name, cls", CLASSES)
def test_classes(name, cls):
    """A plain class whose own entries are exactly its methods, in order
    (private names mangled)."""
    c = getattr(importlib.import_module(name), cls)
    assert c.__bases__ == (object,) and c.__module__ == name and c.__doc__ is None
    own = [k for k in vars(c) if k not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert own == list(modules.methods(name, cls))


@pytest.mark.parametrize("name, cls, key", METHODS)
def test_methods(name, cls, key):
    fn = vars(getattr(importlib.import_module(name), cls))[key]
    prefix = f"_{cls}__"
    short = key[len(prefix) - 2:] if key.startswith(prefix) else key
    plain_function(fn, short, f"{cls}.{short}", name, modules.methods(name, cls)[key], modules.defaults(name, key))


@pytest.mark.parametrize("name", NAMES)
def test_second_import_is_the_same_module(name, monkeypatch):
    """...and runs no body: what a script left in the module stays."""
    module = importlib.import_module(name)
    left = object()
    for attr in modules.namespace(name):
        monkeypatch.setattr(module, attr, left)
    scope = {}
    exec(f"import {name} as again", scope)
    assert scope["again"] is module and importlib.import_module(name) is module
    assert all(getattr(module, attr) is left for attr in modules.namespace(name))
