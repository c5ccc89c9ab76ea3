"""EDFDataset: a read-only Kedro dataset handing out open pyEDFlib readers."""
import inspect
import pathlib
import subprocess
import sys
import textwrap

import pandas as pd
import pytest
from kedro.io import AbstractDataset, DataCatalog
from kedro.io.core import DatasetError

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from edf_samples import write_edf  # noqa: E402

from tarvello.datasets import edf  # noqa: E402
from tarvello.datasets.edf import EDFDataset  # noqa: E402


def test_contract(contract):
    contract(edf, {"EDFDataset": None, "Path": None, "Any": None,
                   "AbstractDataset": None, "DatasetError": None})
    assert issubclass(EDFDataset, AbstractDataset)
    assert EDFDataset.__module__ == "tarvello.datasets.edf"
    expected = {
        "__init__": "(self, filepath: 'str', metadata: 'dict[str, Any] | None' = None)",
        "_load": "(self) -> 'Any'",
        "_save": "(self, data: 'Any') -> 'None'",
        "_describe": "(self) -> 'dict[str, Any]'",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(EDFDataset, name))) == text, name
    assert [n for n in vars(EDFDataset) if n in expected] == list(expected)


@pytest.fixture
def recording(tmp_path):
    return write_edf(tmp_path / "night.edf", labels=("C3", "C4", "O1"))


@pytest.mark.parametrize("kwargs", [{}, {"metadata": {"kedro-viz": {"layer": "raw"}}}])
def test_each_load_opens_a_new_reader(recording, kwargs):
    ds = EDFDataset(str(recording), **kwargs)
    first = ds.load()
    assert first.getSignalLabels() == ["C3", "C4", "O1"]
    assert first.getNSamples()[0] == 128
    # pyEDFlib opens a file once at a time: the loader owns the reader and
    # closes it; the dataset holds no reference that would keep it open.
    with pytest.raises(DatasetError, match="already been opened"):
        ds.load()
    first.close()
    second = ds.load()
    try:
        assert second is not first
        assert second.readSignal(2).shape == (128,)
    finally:
        second.close()
    assert ds._describe() == {"filepath": str(recording)}
    assert not any(v is first or v is second for v in vars(ds).values())


def test_metadata_is_kept_as_given(recording):
    meta = {"kedro-viz": {"layer": "raw"}}
    ds = EDFDataset(recording, meta)
    assert ds._metadata is meta and ds._filepath == recording


@pytest.mark.parametrize("data", [pd.DataFrame({"a": [1]}), b"bytes", 0, None])
def test_save_is_refused(recording, data):
    before = recording.read_bytes()
    ds = EDFDataset(str(recording))
    with pytest.raises(DatasetError) as err:
        ds._save(data)
    assert str(err.value) == "EDFDataset is read-only"
    if data is not None:  # Kedro refuses None before the dataset is asked
        with pytest.raises(DatasetError, match="^EDFDataset is read-only$"):
            ds.save(data)
    assert recording.read_bytes() == before


@pytest.mark.parametrize("given, shown", [
    ("data//inputs/./night.edf", "data/inputs/night.edf"),
    ("./night.edf", "night.edf"),
    ("/no/such/dir//night.edf", "/no/such/dir/night.edf"),
])
def test_describe_renders_the_path(given, shown):
    ds = EDFDataset(filepath=given)
    assert ds._describe() == {"filepath": shown}
    assert shown in repr(ds)


def test_missing_file_fails_only_at_load(tmp_path):
    ds = EDFDataset(str(tmp_path / "absent.edf"))
    with pytest.raises(DatasetError, match="absent.edf"):
        ds.load()
    # The reader's own error is what Kedro wraps.
    with pytest.raises(OSError):
        ds._load()


def test_catalog_builds_the_dataset_from_its_entry(recording):
    catalog = DataCatalog.from_config({"sleep": {
        "type": "tarvello.datasets.edf.EDFDataset",
        "filepath": str(recording),
        "metadata": {"kedro-viz": {"layer": "raw"}},
    }})
    reader = catalog.load("sleep")
    try:
        assert reader.signals_in_file == 3
    finally:
        reader.close()
    with pytest.raises(DatasetError, match="read-only"):
        catalog.save("sleep", pd.DataFrame({"a": [1]}))


def test_module_and_catalog_work_without_pyedflib(tmp_path):
    code = textwrap.dedent(f"""
        import sys
        sys.modules["pyedflib"] = None  # as if the package were not installed
        from kedro.io import DataCatalog
        from kedro.io.core import DatasetError
        from tarvello.datasets.edf import EDFDataset
        catalog = DataCatalog.from_config({{"s": {{
            "type": "tarvello.datasets.edf.EDFDataset", "filepath": {str(tmp_path / 'x.edf')!r}}}}})
        assert EDFDataset("x.edf")._describe() == {{"filepath": "x.edf"}}
        try:
            catalog.load("s")
        except DatasetError as exc:
            assert "pyedflib" in str(exc), exc
            print("import refused at load")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "import refused at load" in out.stdout
