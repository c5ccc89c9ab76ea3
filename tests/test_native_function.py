"""The inspectable native callable every framework-facing function uses."""
import functools
import inspect
import pickle
import types

import pluggy
import pytest

from tarvello import parser
from tarvello.parser import InputSpec, TarvelloSpec


def test_signature_shows_names_defaults_and_string_annotations():
    sig = inspect.signature(TarvelloSpec.select_by_attribute)
    assert str(sig) == "(self, attribute: 'str', value: 'Any') -> 'TarvelloSpec'"
    assert list(sig.parameters) == ["self", "attribute", "value"]
    assert str(inspect.signature(TarvelloSpec().get_name)) == "(id: 'Union[str, int]') -> 'str'"


def test_partial_binds_like_a_python_function():
    f = functools.partial(parser._sanitize_name, text="Café Crème")
    inspect.signature(f).bind()  # nothing left to pass
    assert f() == "cafe_creme"
    with pytest.raises(TypeError):
        inspect.signature(f).bind("extra", "args")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: parser._sanitize_name(), "_sanitize_name() missing 1 required positional argument: 'text'"),
        (lambda: parser._sanitize_name("a", "b"), "_sanitize_name() takes 1 positional argument but 2 were given"),
        (lambda: parser._sanitize_name("a", text="b"), "_sanitize_name() got multiple values for argument 'text'"),
        (lambda: parser._sanitize_name(txt="a"), "_sanitize_name() got an unexpected keyword argument 'txt'"),
    ],
)
def test_argument_errors_match_the_interpreter(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_metadata_pickling_and_method_binding():
    f = TarvelloSpec.get_name
    assert (f.__name__, f.__qualname__, f.__module__) == ("get_name", "TarvelloSpec.get_name", "tarvello.parser")
    assert f.__doc__
    assert pickle.loads(pickle.dumps(f)) is f
    assert pickle.loads(pickle.dumps(parser._sanitize_name)) is parser._sanitize_name
    spec = TarvelloSpec(inputs=[InputSpec("1", "Sales", "s.csv", "CSV")])
    bound = spec.get_name
    assert isinstance(bound, types.MethodType) and bound.__self__ is spec
    assert bound("1") == "sales"
    # Frameworks attach markers as attributes.
    parser._sanitize_name.some_marker = {"x": 1}
    assert parser._sanitize_name.some_marker == {"x": 1}
    del parser._sanitize_name.some_marker


def test_marked_method_is_registered_and_called_by_pluggy():
    hookspec = pluggy.HookspecMarker("tvdemo")
    hookimpl = pluggy.HookimplMarker("tvdemo")

    class Specs:
        @hookspec
        def get_name(self, id): ...

    class Plugin(TarvelloSpec):
        pass

    hookimpl(TarvelloSpec.get_name)
    try:
        plugin = Plugin(inputs=[InputSpec("1", "Ventes Q3 (€)", "v.csv", "CSV")])
        plugin.get_name = plugin.get_name  # bound method held by the instance
        pm = pluggy.PluginManager("tvdemo")
        pm.add_hookspecs(Specs)
        pm.register(plugin)
        assert pm.hook.get_name(id="1") == ["ventes_q3"]
    finally:
        del TarvelloSpec.get_name.tvdemo_impl


def test_string_annotations_resolve_in_the_defining_module():
    import typing
    import pandas as pd
    import tarvello.library as lib

    hints = typing.get_type_hints(lib.filter_greater_than)
    assert hints["df"] is pd.DataFrame and hints["return"] is not None
    assert lib.filter_greater_than.__globals__ is vars(lib)
