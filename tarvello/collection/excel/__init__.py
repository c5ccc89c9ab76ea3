"""The LLM-driven Excel tidying chain."""
