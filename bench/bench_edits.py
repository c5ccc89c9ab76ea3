"""Specification export and input edits of the orchestrator.

Run:  .venv/bin/python bench/bench_edits.py

Figures measured in this one run (best of a few repeats):
- export_to_xml of a specification with 2,000 inputs and 2,000 nodes (three
  input ports and one output port each), against the same document built
  by hand with lxml's SubElement and written with ElementTree.write; the
  two files are checked to be byte-identical;
- 100 add_input calls on an orchestrator with a workspace (each one
  regenerates the workspace's Kedro project), as time per edit.
"""
import os
import tempfile
import time
from pathlib import Path

from lxml import etree

from tarvello.parser import InputPortSpec, InputSpec, NodeSpec, OutputPortSpec, TarvelloSpec
from tarvello.tarvello import Tarvello
from tarvello.versions import TRANSFORMGRAPH_SCHEMA_VERSION

import peers

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")


def best(fn, repeat):
    return peers.best_of(fn, repeat)[0]


def big_spec(n=2000):
    inputs = [InputSpec(id=str(i), label=f"Input {i}", location=f"data/file_{i}.csv", format="CSV",
                        visibility=i % 2 == 0, options={"sep": ";", "header": 0})
              for i in range(1, n + 1)]
    nodes = []
    for k in range(n):
        node_id, port_id = n + 1 + 2 * k, n + 2 + 2 * k
        nodes.append(NodeSpec(
            id=str(node_id), label=f"Filter {k}", type="filter_greater_than",
            input_ports=[InputPortSpec(name="df", source_ref=1 + k),
                         InputPortSpec(name="column", value="amount", type="COLUMN_NAME"),
                         InputPortSpec(name="value", value="100", type="FLOAT")],
            output_ports=[OutputPortSpec(id=port_id, name="result", type="DATAFRAME",
                                         visibility=True)]))
    return TarvelloSpec(inputs=inputs, nodes=nodes)


def text(value):
    return "" if value is None else str(value)


def by_hand(spec, path):
    """The document written with lxml directly, attribute by attribute."""
    root = etree.Element("tarvello", {"schemaVersion": TRANSFORMGRAPH_SCHEMA_VERSION})
    inputs = etree.SubElement(root, "inputs")
    pipeline = etree.SubElement(root, "pipeline")
    for i in spec.inputs:
        attrs = {"id": str(i.id), "label": text(i.label), "location": text(i.location),
                 "format": text(i.format), "visibility": "true" if i.visibility else "false"}
        if i.url:
            attrs["url"] = str(i.url)
        for k, v in i.options.items():
            attrs[str(k)] = str(v)
        etree.SubElement(inputs, "input", attrs)
    for n in spec.nodes:
        el = etree.SubElement(pipeline, "node",
                              {"id": str(n.id), "label": text(n.label), "type": text(n.type)})
        for p in n.input_ports:
            attrs = {"name": text(p.name)}
            if p.source_ref is not None:
                attrs["sourceRef"] = str(p.source_ref)
            if p.value is not None:
                attrs["value"] = str(p.value)
            if p.type:
                attrs["type"] = str(p.type)
            etree.SubElement(el, "inputPort", attrs)
        for p in n.output_ports:
            attrs = {"id": str(p.id), "name": text(p.name),
                     "visibility": "true" if p.visibility else "false"}
            if p.type:
                attrs["type"] = str(p.type)
            if p.label:
                attrs["label"] = str(p.label)
            etree.SubElement(el, "outputPort", attrs)
    etree.ElementTree(root).write(str(path), pretty_print=True, xml_declaration=True,
                                  encoding="utf-8")


def bench_export(tmp):
    t = Tarvello()
    t.spec = big_spec()
    ours, theirs = tmp / "export.xml", tmp / "hand.xml"
    native = best(lambda: t.export_to_xml(ours), 7)
    plain = best(lambda: by_hand(t.spec, theirs), 7)
    assert ours.read_bytes() == theirs.read_bytes()
    return native, plain


def bench_add_input(tmp, count=100):
    ws = tmp / "ws"
    t = Tarvello(workspace_path=ws)
    t0 = time.perf_counter()
    for i in range(1, count + 1):
        t.add_input(str(i), f"data/file_{i}.csv", visibility=True)
    return (time.perf_counter() - t0) / count


def main():
    with tempfile.TemporaryDirectory() as d:
        tmp = Path(d)
        native, plain = bench_export(tmp)
        print(f"export 2,000 inputs + 2,000 nodes: export_to_xml {native * 1e3:.1f} ms, "
              f"lxml by hand {plain * 1e3:.1f} ms, ratio {native / plain:.2f}x "
              f"(target <= 1.5x)")
        per_edit = bench_add_input(tmp)
        print(f"add_input with a workspace: {per_edit * 1e3:.1f} ms per edit (100 edits)")
    print(f"cores: {os.cpu_count()}")


if __name__ == "__main__":
    main()
