"""Operation modules of the transform library (time series, geo, text, images)."""
