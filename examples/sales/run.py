"""Runs the bundled sales example: loads the XML pipeline specification and
shows its inputs, nodes and the dataset name of every input and output."""
import pathlib
import sys

from tarvello.parser import TarvelloSpecParser

HERE = pathlib.Path(__file__).resolve().parent


def main(argv):
    spec_path = pathlib.Path(argv[1]) if len(argv) > 1 else HERE / "tarvello.xml"
    spec = TarvelloSpecParser.parse(spec_path)
    print(f"Specification {spec_path.name}")
    print("Inputs:")
    for inp in spec.inputs:
        print(f"  [{inp.id}] {inp.label!r} {inp.format} {inp.location} -> dataset {spec.get_name(inp.id)}")
    print("Nodes:")
    for node in spec.nodes:
        sources = ", ".join(f"{p.name}<-{spec.get_name(p.source_ref)}" if p.source_ref is not None
                            else f"{p.name}={p.value!r}" for p in node.input_ports)
        print(f"  [{node.id}] {node.label!r} ({node.type}): {sources}")
        for port in node.output_ports:
            print(f"      output {port.id} {port.name} -> dataset {spec.get_name(port.id)}")
    print("Datasets:", ", ".join(sorted(spec._name_map.values())))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
