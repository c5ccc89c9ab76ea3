"""Runs the bundled sales example end to end.

Copies the specification (tarvello.xml) and its two inputs (sales.csv,
regions.parquet) into a fresh workspace, runs the pipeline (filter large
orders, join them with the region managers, total them by manager) through
a Kedro session, and prints the produced tables with their column
statistics.  A second, lazy run is skipped because nothing changed.

    python examples/sales/run.py [workspace-directory]
"""
import os
import pathlib
import shutil
import sys
import tempfile
import warnings

os.environ.setdefault("KEDRO_DISABLE_TELEMETRY", "true")
# A deprecation inside Kedro's configuration loader, not ours.
warnings.filterwarnings("ignore", message="register_new_resolver", category=UserWarning)

from tarvello.tarvello import Tarvello  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
FILES = ("tarvello.xml", "sales.csv", "regions.parquet")


def print_stats(stats):
    print(f"  rows: {stats['rows']}")
    for field in stats["fields"]:
        line = (f"    {field['name']:<10} {field['data_type']:<8} "
                f"min={field['field_min']} max={field['field_max']} "
                f"distinct={field['distinct_count']}")
        if "uniques" in field:
            line += f" values={field['uniques']}"
        print(line)


def main(argv):
    if len(argv) > 1:
        workspace = pathlib.Path(argv[1])
        workspace.mkdir(parents=True, exist_ok=True)
    else:
        workspace = pathlib.Path(tempfile.mkdtemp(prefix="tarvello-sales-"))
    for name in FILES:
        shutil.copy(HERE / name, workspace / name)
    print(f"Workspace {workspace}")

    with Tarvello(workspace_path=workspace) as orchestrator:
        orchestrator.subscribe(lambda event, payload: print(f"  event {event} {payload}"))
        print("Run:")
        ok, message = orchestrator.run()
        if not ok:
            print(f"Run failed: {message}")
            return 1

        stats = {entry["name"]: entry for entry in orchestrator.get_datasets_metadata()}
        spec = orchestrator.spec
        tables = [(inp.id, inp.label) for inp in spec.inputs]
        tables += [(port.id, port.label or port.name)
                   for node in spec.nodes for port in node.output_ports]
        for data_id, label in tables:
            name = spec.get_name(data_id)
            table = orchestrator.get_dataset(data_id)
            print(f"\n[{data_id}] {label} (dataset {name})")
            print(table.to_string(index=False))
            if name in stats:
                print_stats(stats[name])
        print("\nDatasets in the catalog:", ", ".join(orchestrator.list_data()))

        print("\nSecond run (lazy):")
        orchestrator.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
