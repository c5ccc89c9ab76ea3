"""JSONDataset: the Kedro dataset of the JSON files that node results are
stored in, through a real data catalog on real files."""
import inspect
import json
import os

import numpy as np
import pandas as pd
import pytest
from kedro.io import AbstractDataset, DataCatalog
from kedro.io.core import DatasetError

from tarvello.datasets import json as json_module
from tarvello.datasets.json import JSONDataset


def test_contract(contract):
    contract(json_module, {"JSONDataset": None, "Path": None, "Any": None, "AbstractDataset": None})
    assert issubclass(JSONDataset, AbstractDataset)
    assert JSONDataset.__module__ == "tarvello.datasets.json"
    expected = {
        "__init__": "(self, filepath: 'str', metadata: 'dict[str, Any] | None' = None)",
        "_load": "(self) -> 'Any'",
        "_save": "(self, data: 'Any') -> 'None'",
        "_exists": "(self) -> 'bool'",
        "_describe": "(self) -> 'dict[str, Any]'",
    }
    for name, text in expected.items():
        assert str(inspect.signature(getattr(JSONDataset, name))) == text, name


@pytest.fixture
def catalog(tmp_path):
    return DataCatalog.from_config({"{name}#json": {
        "type": "tarvello.datasets.json.JSONDataset", "filepath": str(tmp_path / "out" / "{name}.json")}})


@pytest.mark.parametrize("value, stored", [
    (np.int64(-7), -7),
    (np.float32(0.5), 0.5),
    (np.bool_(True), True),
    (pd.Timestamp("2024-02-29 13:05:01.5"), "2024-02-29T13:05:01.500000"),
    (pd.NaT, None),
    ({"rows": [np.int64(1), pd.Timestamp("2024-01-01")], "name": "café"},
     {"rows": [1, "2024-01-01T00:00:00"], "name": "café"}),
])
def test_values_are_written_as_plain_json(tmp_path, catalog, value, stored):
    assert not catalog.exists("r#json")
    catalog.save("r#json", value)
    path = tmp_path / "out" / "r.json"
    assert json.loads(path.read_text()) == stored and catalog.load("r#json") == stored
    assert catalog.exists("r#json")


def test_a_value_that_cannot_be_written_leaves_the_file_as_it_was(tmp_path, catalog):
    with pytest.raises(DatasetError, match="Object of type Timedelta is not JSON serializable"):
        catalog.save("r#json", [1, pd.Timedelta("1h")])
    assert not (tmp_path / "out" / "r.json").exists()
    catalog.save("r#json", {"n": 3})
    before = (tmp_path / "out" / "r.json").read_bytes()
    with pytest.raises(DatasetError, match="Object of type object is not JSON serializable"):
        catalog.save("r#json", {"n": object()})
    assert (tmp_path / "out" / "r.json").read_bytes() == before
    assert os.listdir(tmp_path / "out") == ["r.json"]
