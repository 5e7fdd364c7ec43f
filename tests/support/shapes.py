"""How a module and its functions and classes look to a script: what a
module of Python code would show. Driven by the table in modules.py."""

import importlib
import inspect

from support import modules


def check_namespace(module):
    """The module's own names in order, its doc and the modules it imported."""
    entry = modules.MODULES[module.__name__]
    assert module.__doc__ is None
    assert [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))] == modules.namespace(
        module.__name__
    )
    for name, imported in entry["imports"].items():
        assert getattr(module, name) is importlib.import_module(imported)


def check_function(fn, name, params, module_name, defaults=None):
    """A plain Python function `name(params...)` of the module, every
    parameter positional-or-keyword."""
    assert inspect.isfunction(fn)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == module_name
    assert fn.__doc__ is None
    assert fn.__defaults__ == defaults and fn.__kwdefaults__ is None
    sig = inspect.signature(fn)
    assert list(sig.parameters) == params
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())


def check_module_and_class(module, cls, namespace, methods):
    """The module's own names in order; `cls` a plain class whose own entries
    are exactly the functions of `methods`, in order (private names mangled)."""
    assert module.__doc__ is None
    assert [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))] == namespace
    assert cls.__bases__ == (object,) and cls.__module__ == module.__name__ and cls.__doc__ is None
    own = [k for k in vars(cls) if k not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert own == list(methods)


def check_class(module, cls):
    """check_namespace, then check_module_and_class from the table."""
    check_namespace(module)
    check_module_and_class(module, cls, modules.namespace(module.__name__), modules.methods(module.__name__, cls.__name__))


def check_method(cls, key, params, defaults=None):
    """vars(cls)[key] is a plain function whose parameters are `params`."""
    fn = vars(cls)[key]
    assert inspect.isfunction(fn)
    prefix = f"_{cls.__name__}__"
    short = key[len(prefix) - 2 :] if key.startswith(prefix) else key
    assert (fn.__name__, fn.__qualname__) == (short, f"{cls.__name__}.{short}")
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__defaults__ == defaults
