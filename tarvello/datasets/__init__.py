"""Kedro dataset types named in generated catalogs."""
