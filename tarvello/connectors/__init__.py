"""Connectors to external viewers."""
