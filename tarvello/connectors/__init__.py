"""Connectors to external viewers."""

from .ostrane import CacheProxy
