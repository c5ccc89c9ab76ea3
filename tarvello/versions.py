"""Version of the XML pipeline specification schema written by the export."""

SCHEMA_VERSION = "1.0"
