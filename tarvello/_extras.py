"""Guard around imports of packages that only some operations need.

Operations import their optional packages inside the guard, on every call::

    with optional_dep():
        from sklearn.ensemble import RandomForestRegressor

A package that cannot be imported surfaces as an ImportError that names it
and says which operation-level feature is missing, instead of a bare
ModuleNotFoundError from deep inside an operation.
"""

import contextlib

__all__ = ["optional_dep"]


@contextlib.contextmanager
def optional_dep():
    """Context manager around the imports of an optional package.

    The block runs unchanged; an ImportError raised inside it is replaced by
    an ImportError (of the same class) naming the missing top-level package,
    chained to the original. It never suppresses the failure, and errors
    other than import errors pass through untouched.
    """
    try:
        yield
    except ImportError as exc:
        missing = (exc.name or "").partition(".")[0] or "an optional package"
        if missing != "an optional package":
            missing = f"'{missing}'"
        raise type(exc)(
            f"Optional dependency {missing} is required for this operation "
            f"but could not be imported ({exc}). Install it to use this operation.",
            name=exc.name,
            path=exc.path,
        ) from exc
