"""Times OstraneConnector.generate_lumaplan_xml over 300 visible inputs that
all have statistics in the workspace's statistics file (so none is loaded),
against a hand-written lxml loop that builds the same elements from the same
statistics, in one run, and prints the ratio.  Also times _compute_allow_list
on a chain of 500 nodes, each consuming the previous node's output."""
import sys
import tempfile
import types
from pathlib import Path

from lxml import etree

from tarvello.connectors.ostrane import CacheProxy, OstraneConnector
from tarvello.metadata import FieldMetadata, Metadata
from tarvello.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, TarvelloSpec

import peers

N_DATASETS = 300
N_FIELDS = 8
N_CHAIN = 500


class Orchestrator:
    """The attributes of an orchestrator the connector reads."""

    def __init__(self, spec, workspace):
        self.spec = spec
        self.workspace_path = workspace
        self._data_cache = {}

    def list_data(self):
        return []

    def get_dataset(self, name, time=None):
        raise AssertionError(f"{name} must not be loaded")

    @property
    def _datasets_metadata(self):
        return Metadata(self.workspace_path)


def workspace(root):
    spec = TarvelloSpec(inputs=[InputSpec(id=str(i), label=f"table {i}", location=f"t{i}.csv", format="CSV",
                                          visibility=True) for i in range(1, N_DATASETS + 1)])
    store = Metadata(root)
    entries = {}
    for i in range(1, N_DATASETS + 1):
        fields = [FieldMetadata(id=str(k), name=f"col{k}", data_type="FLOAT", min_value=k, max_value=k * 10.5,
                                distinct_count=k * 3) for k in range(1, N_FIELDS + 1)]
        entries[spec.get_name(str(i))] = (fields, 1000 + i, str(i))
    for name, (fields, rows, id) in entries.items():
        store.store_stats(name, fields, rows, dataset_id=id, dataset_type="input")
    return spec


def by_hand(spec, store):
    """The same section with a plain lxml loop."""
    stats = store.read_from_cache()
    datas = etree.Element("datas")
    for inp in spec.inputs:
        name = spec.get_name(inp.id)
        record = stats.get(name)
        raw = etree.SubElement(datas, "rawData")
        raw.set("id", str(inp.id))
        raw.set("name", name)
        raw.set("rows", str(record.row_count))
        holder = etree.SubElement(raw, "fields")
        for fm in record.fields:
            el = etree.SubElement(holder, "field")
            el.set("id", fm.id)
            el.set("name", fm.name)
            el.set("dataType", fm.data_type)
            el.set("unit", fm.units)
            el.set("distinctCount", str(fm.distinct_count))
            el.set("fieldMin", "0" if fm.min_value is None else str(fm.min_value))
            el.set("fieldMax", str(fm.distinct_count if fm.max_value is None else fm.max_value))
        file = etree.SubElement(raw, "file")
        file.set("location", "./tarvello.xml")
        file.set("format", "XML")
    return etree.tostring(datas, pretty_print=True).decode("ascii")


def best(fn, repeat):
    return peers.best_of(fn, repeat)[0]


def chain_connector():
    nodes = []
    for i in range(N_CHAIN):
        ref = 1 if i == 0 else 1000 + i - 1
        nodes.append(NodeSpec(id=str(10_000 + i), label=f"n{i}", type="t",
                              input_ports=[InputPortSpec(name="df", source_ref=ref)],
                              output_ports=[OutputPortSpec(id=1000 + i, name="result")]))
    spec = TarvelloSpec(inputs=[InputSpec(id="1", label="raw", location="", format="CSV")], nodes=nodes)
    return OstraneConnector(CacheProxy(types.SimpleNamespace(spec=spec, workspace_path=None)))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp)
        spec = workspace(root)
        orch = Orchestrator(spec, root)
        conn = OstraneConnector.from_tarvello(orch)
        ours = conn.generate_lumaplan_xml(allow_list=None)
        theirs = by_hand(spec, orch._datasets_metadata)
        if ours != theirs:
            sys.exit("the two sections differ")
        t_ours = best(lambda: conn.generate_lumaplan_xml(allow_list=None), 7)
        t_hand = best(lambda: by_hand(spec, orch._datasets_metadata), 7)
    print(f"generate_lumaplan_xml, {N_DATASETS} datasets x {N_FIELDS} fields: {t_ours * 1e3:.1f} ms")
    print(f"hand-written lxml loop:                         {t_hand * 1e3:.1f} ms")
    print(f"ratio: {t_ours / t_hand:.2f}x")
    chain = chain_connector()
    names = chain._compute_allow_list()
    assert len(names) == N_CHAIN + 1, len(names)
    t_chain = best(chain._compute_allow_list, 7)
    print(f"_compute_allow_list, chain of {N_CHAIN} nodes: {t_chain * 1e3:.2f} ms")


if __name__ == "__main__":
    main()
