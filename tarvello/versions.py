"""Versions of the XML pipeline specification schema."""

SCHEMA_VERSION = "1.0"

# The schemaVersion attribute that the orchestrator's XML export writes.
TRANSFORMGRAPH_SCHEMA_VERSION = SCHEMA_VERSION
