import pytest

from tarvello._extras import optional_dep


def test_clean_block_binds_imports_and_leaves_other_errors_alone():
    with optional_dep():
        import json as imported
    assert imported.dumps([1]) == "[1]"
    with pytest.raises(KeyError):
        with optional_dep():
            raise KeyError("x")


@pytest.mark.parametrize(
    "statement, cls, named",
    [
        ("import tarvello_no_such_pkg.sub", ModuleNotFoundError, "'tarvello_no_such_pkg'"),
        ("from json import no_such_name", ImportError, "'json'"),
    ],
)
def test_failed_import_is_reraised_naming_the_package(statement, cls, named):
    with pytest.raises(cls) as info:
        with optional_dep():
            exec(statement, {})
    assert type(info.value) is cls
    assert named in str(info.value)
    assert isinstance(info.value.__cause__, ImportError)
