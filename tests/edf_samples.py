"""Real EDF recordings written with pyEDFlib for the dataset and hook tests."""
import numpy as np


def write_edf(path, labels=("Fp1", "Fp2"), seconds=2, rate=64):
    from pyedflib import highlevel

    t = np.arange(seconds * rate) / rate
    signals = [50 * np.sin(2 * np.pi * (k + 1) * t) for k in range(len(labels))]
    headers = highlevel.make_signal_headers(list(labels), sample_frequency=rate,
                                            physical_min=-100, physical_max=100)
    highlevel.write_edf(str(path), signals, headers)
    return path
