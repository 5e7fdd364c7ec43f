"""How a bridge module and its class look to a script: what a module of
Python code with one class statement would show."""

import inspect


def check_module_and_class(module, cls, namespace, methods):
    """The module's own names in order; `cls` a plain class whose own entries
    are exactly the functions of `methods`, in order (private names mangled)."""
    assert module.__doc__ is None
    assert [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))] == namespace
    assert cls.__bases__ == (object,) and cls.__module__ == module.__name__ and cls.__doc__ is None
    own = [k for k in vars(cls) if k not in ("__module__", "__dict__", "__weakref__", "__doc__")]
    assert own == list(methods)


def check_method(cls, key, params, defaults=None):
    """vars(cls)[key] is a plain function whose parameters are `params`."""
    fn = vars(cls)[key]
    assert inspect.isfunction(fn)
    prefix = f"_{cls.__name__}__"
    short = key[len(prefix) - 2 :] if key.startswith(prefix) else key
    assert (fn.__name__, fn.__qualname__) == (short, f"{cls.__name__}.{short}")
    assert list(inspect.signature(fn).parameters) == params
    assert fn.__defaults__ == defaults
