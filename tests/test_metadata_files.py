"""The DICOM, MetaImage and EDF describers and the statistics of data files,
on real files written by pydicom, pyEDFlib, Pillow and pandas."""

import datetime
import json
import os
from pathlib import Path

import numpy as np
import pandas as pd
import pyedflib
import pytest
from PIL import Image
from pydicom.dataset import Dataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, SecondaryCaptureImageStorage, generate_uid

import tarvello.metadata as M


def voxels(w, h, d, color_max):
    total = w * h * d
    return [
        ("1", "ID", "INTEGER", 1, total, "UNITLESS", total),
        ("2", "position_x", "FLOAT", 0.0, float(w), "mm", w),
        ("3", "position_y", "FLOAT", 0.0, float(h), "mm", h),
        ("4", "position_z", "FLOAT", 0.0, float(d), "mm", d),
        ("5", "color_value", "FLOAT", 0.0, color_max, "UNITLESS", min(int(color_max) + 1, total)),
    ]


def table(fields):
    rows = [(f.id, f.name, f.data_type, f.min_value, f.max_value, f.units, f.distinct_count) for f in fields]
    assert all((f.is_unique, f.uniques, f.info) == (False, "", None) for f in fields)
    for row in rows:  # floats stay floats, counts stay integers
        assert type(row[4]) is (int if row[1] == "ID" else float)
    return rows


# --- DICOM -------------------------------------------------------------------


def write_dcm(path, rows=4, cols=4, bits=12, frames=None):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = Dataset()
    ds.file_meta = meta
    ds.SOPClassUID = meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.Rows, ds.Columns = rows, cols
    ds.BitsAllocated, ds.BitsStored, ds.HighBit = 16, bits, bits - 1
    ds.SamplesPerPixel, ds.PhotometricInterpretation, ds.PixelRepresentation = 1, "MONOCHROME2", 0
    if frames is not None:
        ds.NumberOfFrames = frames
    ds.save_as(path, enforce_file_format=True)
    return path


def lone_multiframe(tmp):
    return write_dcm(tmp / "volume.dcm", rows=512, cols=512, bits=12, frames=40), (512, 512, 40, 4095.0)


def series_folder(tmp):
    # name order decides the header read: s01.dcm; the upper-case suffix counts
    write_dcm(tmp / "s01.dcm", rows=64, cols=32, bits=10, frames=7)
    for k in range(2, 6):
        write_dcm(tmp / f"s{k:02}.dcm", rows=128, cols=128, bits=16)
    write_dcm(tmp / "s06.DCM", rows=128, cols=128, bits=16)
    (tmp / "notes.txt").write_text("not a slice")
    (tmp / ".dcm").write_text("hidden, no suffix")
    return tmp, (32, 64, 6, 1023.0)


def file_among_slices(tmp):
    for k in range(3):
        write_dcm(tmp / f"other{k}.dcm")
    return write_dcm(tmp / "me.dcm", rows=8, cols=16, bits=8, frames=9), (16, 8, 4, 255.0)


def unreadable_beside_slices(tmp):
    for k in range(5):
        write_dcm(tmp / f"s{k}.dcm")
    (tmp / "broken.img").write_bytes(b"\0" * 300)
    return tmp / "broken.img", (256, 256, 5, 65535.0)


def empty_folder(tmp):
    return tmp, (256, 256, 1, 65535.0)


def missing_file_beside_slices(tmp):
    write_dcm(tmp / "a.dcm")
    write_dcm(tmp / "b.dcm")
    return str(tmp / "gone.dcm"), (256, 256, 2, 65535.0)


def missing_folder(tmp):
    return tmp / "nowhere" / "x.dcm", (256, 256, 1, 65535.0)


@pytest.mark.parametrize(
    "layout",
    [lone_multiframe, series_folder, file_among_slices, unreadable_beside_slices, empty_folder,
     missing_file_beside_slices, missing_folder],
)
def test_describe_dicom(tmp_path, layout):
    path, (w, h, d, cmax) = layout(tmp_path)
    assert table(M.Metadata._describe_dicom(path)) == voxels(w, h, d, cmax)


def test_describe_dicom_through_an_instance_and_bad_arguments(tmp_path):
    path, _ = lone_multiframe(tmp_path)
    store = M.Metadata(tmp_path)
    assert store._describe_dicom(dicom_path=str(path))[3].max_value == 40.0
    for bad in (None, 3):
        with pytest.raises(TypeError):
            M.Metadata._describe_dicom(bad)


# --- MetaImage ---------------------------------------------------------------


@pytest.mark.parametrize(
    "header, expected",
    [
        ("ObjectType = Image\nNDims = 2\nDimSize = 64 64\nElementType = MET_SHORT\nElementDataFile = v.raw\n",
         (64, 64, 1, 32767.0)),
        ("DimSize = 8 4 2\nElementType = met_float", (8, 4, 2, 1.0)),
        ("DimSize = 1 1 1\nElementType = MET_DOUBLE", (1, 1, 1, 1.0)),
        ("ElementType = MET_LONG\nDimSize = 10 20 30 40", (10, 20, 30, 255.0)),
        # a size that does not convert stops the reading there
        ("DimSize = 5 5 5\nDimSize = 64 x 64\nElementType = MET_USHORT", (5, 5, 5, 255.0)),
        ("DimSize = 64 x 64\nElementType = MET_USHORT", (1, 1, 1, 255.0)),
        # later lines win; keys are exact; no comment syntax
        ("DimSize = 2 2 2\nDimSize = 3 3\n dimsize = 9 9 9\n# DimSize = 7 7 7\nElementType=MET_CHAR",
         (3, 3, 1, 127.0)),
        # every line break of a text file, Unicode blanks, undecodable bytes dropped
        (b"DimSize\xc2\xa0=\xe2\x80\x83 4  5 \r\nElementType = MET_UINT\rOffset = 0",
         (4, 5, 1, 4294967295.0)),
        (b"DimSize = 3 3 3\n\xff\xfeElementType = MET_INT\n", (3, 3, 3, 2147483647.0)),
        ("DimSize = +2 0_3 007\nElementType = MET_UCHAR", (2, 3, 7, 255.0)),
    ],
)
def test_describe_mhd(tmp_path, header, expected):
    path = tmp_path / "volume.mhd"
    (path.write_bytes if isinstance(header, bytes) else path.write_text)(header)
    (tmp_path / "v.raw").write_bytes(b"")
    assert table(M.Metadata._describe_mhd(str(path))) == voxels(*expected)


@pytest.mark.parametrize("path", ["missing.mhd", "", None, "folder"])
def test_describe_mhd_without_a_header_gives_the_default_geometry(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "folder").mkdir()
    assert table(M.Metadata(tmp_path)._describe_mhd(path)) == voxels(1, 1, 1, 255.0)


# --- EDF ---------------------------------------------------------------------


def write_edf(path, labels, file_type=pyedflib.FILETYPE_EDFPLUS, annotations=(), patient=""):
    w = pyedflib.EdfWriter(str(path), len(labels), file_type=file_type)
    w.setSignalHeaders([
        {"label": label, "dimension": "uV" if i == 0 else "", "sample_frequency": 100 * (i + 1),
         "physical_max": 250.0 + i, "physical_min": -250.0, "digital_max": 32767, "digital_min": -32768,
         "transducer": "AgAgCl electrode" if i == 0 else "", "prefilter": "HP:0.1Hz" if i == 0 else ""}
        for i, label in enumerate(labels)
    ])
    if patient:
        w.setPatientName(patient)
    w.setStartdatetime(datetime.datetime(2024, 5, 1, 13, 45, 12))
    for onset, text in annotations:
        w.writeAnnotation(onset, -1, text)
    w.writeSamples([np.zeros(100 * (i + 1) * 3) for i in range(len(labels))])
    w.close()
    return path


HINT = (
    "This is an EDF file. The input variable is a pyedflib.EdfReader object, NOT a DataFrame. Use it "
    "directly: input_var.getSignalLabels(), input_var.readSignal(channel_index), "
    "input_var.getSampleFrequency(channel_index), input_var.getNSamples()[channel_index]. For partial "
    "reads use input_var.readSignal(channel_index, start_sample, n_samples) to load only the needed "
    "window instead of the full channel. Build a DataFrame from the extracted signals and assign to result."
)


def test_describe_edf_channels_and_header(tmp_path):
    path = write_edf(tmp_path / "rec.edf", [" EEG Fp1 ", "EDF Annotations", "EEG Fp1"],
                     file_type=pyedflib.FILETYPE_EDF)
    fields, info = M._describe_edf(path)
    assert [(f.id, f.name, f.data_type, f.min_value, f.max_value, f.units, f.distinct_count, f.info)
            for f in fields] == [
        ("1", "EEG Fp1", "FLOAT", -250.0, 250.0, "uV", 300,
         {"sampling_rate_hz": 100.0, "channel_index": 0, "transducer": "AgAgCl electrode",
          "prefiltering": "HP:0.1Hz"}),
        ("3", "EEG Fp1_1", "FLOAT", -250.0, 252.0, "UNITLESS", 900,
         {"sampling_rate_hz": 300.0, "channel_index": 2}),
    ]
    assert info == {"reader": "pyedflib.EdfReader", "extract_with": HINT,
                    "recording_start": "2024-05-01T13:45:12", "duration_seconds": 3.0, "file_type": "EDF",
                    "annotation_count": 0, "_total_samples": 1200}
    assert list(info) == ["reader", "extract_with", "recording_start", "duration_seconds", "file_type",
                          "annotation_count", "_total_samples"]
    assert type(info["_total_samples"]) is int


@pytest.mark.parametrize(
    "suffix, file_type, text",
    [
        (".edf", pyedflib.FILETYPE_EDFPLUS, "EDF+C"),
        (".bdf", pyedflib.FILETYPE_BDFPLUS, "BDF+C"),
        (".bdf", pyedflib.FILETYPE_BDF, "BDF"),
    ],
)
def test_describe_edf_repeated_labels_annotations_and_patient(tmp_path, suffix, file_type, text):
    plus = file_type in (pyedflib.FILETYPE_EDFPLUS, pyedflib.FILETYPE_BDFPLUS)
    path = write_edf(tmp_path / f"rec{suffix}", ["C3", "C3", "C3"], file_type=file_type,
                     annotations=[(0.5, "start"), (1.5, "blink")] if plus else (), patient="Jane_Roe")
    fields, info = M._describe_edf(edf_path=str(path))
    assert [f.name for f in fields] == ["C3", "C3_1", "C3_2"]
    assert (info["file_type"], info["annotation_count"], info["_total_samples"]) == (text, 2 if plus else 0, 1800)
    if plus:  # the plain formats have no patient name field
        assert info["patient_info"] == "Jane Roe" and list(info)[-1] == "patient_info"
    else:
        assert "patient_info" not in info


def test_describe_edf_closes_the_reader_when_a_call_fails(tmp_path, monkeypatch):
    path = write_edf(tmp_path / "rec.edf", ["A", "B"])
    closed = []

    class FailingReader(pyedflib.EdfReader):
        def getPrefilter(self, chn):
            raise RuntimeError("prefilter unavailable")

        def close(self):
            closed.append(True)
            super().close()

    monkeypatch.setattr(pyedflib, "EdfReader", FailingReader)
    with pytest.raises(RuntimeError, match="prefilter unavailable"):
        M._describe_edf(path)
    assert closed == [True]


def test_describe_edf_raises_for_files_it_cannot_open(tmp_path):
    with pytest.raises(OSError):
        M._describe_edf(tmp_path / "missing.edf")


# --- file statistics ---------------------------------------------------------


def csv(path, n, start=0, **cols):
    frame = pd.DataFrame({"id": range(start, start + n), "name": [f"n{i % 7}" for i in range(n)], **cols})
    frame.to_csv(path, index=False)
    return str(path)


def test_entry_shape(tmp_path):
    e = M.compute_file_stats(csv(tmp_path / "DATA.CSV", 10))
    assert list(e) == ["row_count", "fields", "type", "last_updated"]
    assert (e["row_count"], e["type"]) == (10, "input")
    assert datetime.datetime.fromisoformat(e["last_updated"]) <= datetime.datetime.now()
    assert [list(f) for f in e["fields"]] == [
        ["id", "name", "data_type", "min_value", "max_value", "is_unique", "units", "distinct_count", "uniques"]
    ] * 2
    assert [(f["name"], f["data_type"], f["is_unique"]) for f in e["fields"]] == [
        ("id", "INTEGER", True), ("name", "STRING", False)]


def test_table_sets(tmp_path):
    a, b = csv(tmp_path / "a.csv", 10), csv(tmp_path / "b.csv", 20, start=10)
    e = M.compute_file_stats([a, Path(b)])
    assert e["row_count"] == 30 and [f["name"] for f in e["fields"]] == ["id", "name"]
    assert e["fields"][0]["distinct_count"] == 30 and e["fields"][0]["max_value"] == 29

    js = tmp_path / "x.json"
    js.write_text(json.dumps([{"q": 1}]))
    assert M.compute_file_stats([a, str(js)])["row_count"] == 10  # the JSON file is not a table
    assert [f["name"] for f in M.compute_file_stats([str(js), a])["fields"]] == ["q"]


def test_capped_csv_counts_every_row_and_claims_no_uniqueness(tmp_path):
    big = csv(tmp_path / "big.csv", 60_000)
    e = M.compute_file_stats(big)
    assert e["row_count"] == 60_000
    ident = e["fields"][0]
    assert ident["max_value"] == 49_999  # the statistics come from the first 50000 rows
    assert [f["is_unique"] for f in e["fields"]] == [False, False]

    pq = tmp_path / "big.parquet"
    pd.read_csv(big).to_parquet(pq)
    e = M.compute_file_stats(str(pq))
    assert e["row_count"] == 60_000 and e["fields"][0]["is_unique"] is True
    assert e["fields"][0]["max_value"] == 59_999

    exact = csv(tmp_path / "exact.csv", 50_000)
    e = M.compute_file_stats(exact)
    assert e["row_count"] == 50_000 and e["fields"][0]["is_unique"] is True


def test_tsv_and_header_rules(tmp_path):
    tsv = tmp_path / "t.tsv"
    tsv.write_text("city\tpopulation\n" + "".join(f"town{i}\t{1000 + 37 * i}\n" for i in range(30)))
    e = M.compute_file_stats(str(tsv))
    assert e["row_count"] == 30 and [f["name"] for f in e["fields"]] == ["city", "population"]

    nohead = tmp_path / "n.csv"
    nohead.write_text("1,2\n3,4\n5,6\n7,8\n")
    e = M.compute_file_stats(str(nohead))
    assert e["row_count"] == 4 and [f["name"] for f in e["fields"]] == ["0", "1"]


@pytest.mark.parametrize(
    "value, rows, names",
    [
        ([], 0, []),
        ({"items": [{"k": i, "v": f"x{i}"} for i in range(100)]}, 1, ["k", "v"]),
        ([{"a": 1, "b": "x"}, {"a": 2, "b": "y"}], 2, ["a", "b"]),
    ],
)
def test_json_files(tmp_path, value, rows, names):
    path = tmp_path / "d.json"
    path.write_text(json.dumps(value), encoding="utf-8")
    second = tmp_path / "e.json"
    second.write_text("[1, 2, 3, 4, 5]")
    e = M.compute_file_stats([str(path), str(second)])
    assert e["row_count"] == rows and [f["name"] for f in e["fields"]] == names
    if names and isinstance(value, dict):
        assert {f["distinct_count"] for f in e["fields"]} == {100}


def test_image_files(tmp_path):
    png = tmp_path / "p.png"
    Image.fromarray(np.arange(48, dtype=np.uint8).reshape(4, 4, 3)).save(png)
    noisy = tmp_path / "noisy.png"
    Image.fromarray(np.random.default_rng(0).integers(0, 255, (64, 64, 3), dtype=np.uint8)).save(noisy)
    e = M.compute_file_stats(str(png))
    assert e["row_count"] == 1
    assert [(f["name"], f["max_value"], f["distinct_count"]) for f in e["fields"]] == [
        ("position_x", 4.0, 4), ("position_y", 4.0, 4), ("color_value", 47.0, 48)]

    broken = tmp_path / "broken.png"
    broken.write_bytes(noisy.read_bytes()[:2000])  # the header opens, the pixels do not decode
    e = M.compute_file_stats(str(broken))
    assert [(f["max_value"], f["distinct_count"]) for f in e["fields"]] == [(1.0, 1), (1.0, 1), (255.0, 256)]


def test_medical_files(tmp_path):
    mhd = tmp_path / "v.mhd"
    mhd.write_text("DimSize = 4 4 2\nElementType = MET_UCHAR\n")
    e = M.compute_file_stats(str(mhd))
    assert e["row_count"] == 1 and e["fields"][0]["max_value"] == 32 and e["fields"][1]["units"] == "mm"

    dcm = write_dcm(tmp_path / "slice.dcm", rows=8, cols=8, bits=8)
    e = M.compute_file_stats([str(dcm)])
    assert e["row_count"] == 1 and e["fields"][4]["max_value"] == 255.0

    edf = write_edf(tmp_path / "rec.EDF", ["A", "B"], annotations=[(0.1, "x")], patient="Jane_Roe")
    e = M.compute_file_stats(str(edf))
    assert e["row_count"] == 900
    assert list(e) == ["row_count", "fields", "type", "last_updated", "info"]
    assert "_total_samples" not in e["info"] and "patient_info" not in e["info"]
    assert (e["info"]["file_type"], e["info"]["annotation_count"]) == ("EDF+C", 1)
    assert e["fields"][0]["info"]["transducer"] == "AgAgCl electrode"
    assert "info" in e["fields"][1] and list(e["fields"][1])[-1] == "info"


def test_entries_merge_into_a_store(tmp_path):
    edf = write_edf(tmp_path / "rec.edf", ["A"], patient="Jane_Roe")
    store = M.Metadata(tmp_path / "ws")
    entries = {"rec": M.compute_file_stats(str(edf)), "tab": M.compute_file_stats(csv(tmp_path / "t.csv", 5))}
    assert store.merge_datasets(entries) == 2
    text = store.cache_path.read_text()
    assert "Jane" not in text
    back = store.read_from_cache()
    assert (back["rec"].row_count, back["rec"].info["file_type"], back["tab"].row_count) == (300, "EDF+C", 5)
    assert back["rec"].id == "rec" and back["tab"].fields[0].units == "UNITLESS"


@pytest.mark.parametrize("kind", ["empty list", "xlsx", "bdf", "folder", "dot name", "number json",
                                  "not an image", "unreadable csv"])
def test_nothing_described(tmp_path, kind):
    if kind == "empty list":
        paths = []
    elif kind == "xlsx":
        pd.DataFrame({"a": [1]}).to_excel(tmp_path / "x.xlsx")
        paths = str(tmp_path / "x.xlsx")
    elif kind == "bdf":
        paths = str(write_edf(tmp_path / "r.bdf", ["A"], file_type=pyedflib.FILETYPE_BDFPLUS))
    elif kind == "folder":
        write_dcm(tmp_path / "s.dcm")
        paths = str(tmp_path)
    elif kind == "dot name":
        (tmp_path / ".csv").write_text("a,b\n1,2\n")
        paths = str(tmp_path / ".csv")
    elif kind == "number json":
        (tmp_path / "n.json").write_text("42")
        paths = [str(tmp_path / "n.json")]
    elif kind == "not an image":
        (tmp_path / "fake.png").write_text("plain text")
        paths = str(tmp_path / "fake.png")
    else:
        (tmp_path / "bad.csv").write_bytes(b"\xff\xfe\x00garbage\x00\n\x00\x01")
        paths = [str(tmp_path / "bad.csv"), str(tmp_path / "missing.csv")]
    assert M.compute_file_stats(paths) is None


def test_bad_path_arguments_raise(tmp_path):
    with pytest.raises(TypeError):
        M.compute_file_stats(tmp_path / "a.csv")  # a single path object is not iterable
    with pytest.raises(TypeError):
        M.compute_file_stats([None])


def test_read_tabular(tmp_path):
    path = csv(tmp_path / "r.csv", 12)
    assert len(M._read_tabular(path)) == 12
    assert len(M._read_tabular(path, nrows=5)) == 5
    assert len(M._read_tabular(file_path=path, nrows=None)) == 12
    pq = tmp_path / "r.parquet"
    pd.read_csv(path).to_parquet(pq)
    assert len(M._read_tabular(str(pq), nrows=3)) == 12  # Parquet files are read whole
    (tmp_path / "r.json").write_text("[]")
    assert M._read_tabular(str(tmp_path / "r.json")) is None
    assert M._read_tabular(str(tmp_path / "missing.parquet")) is None


def test_csv_preamble_is_read_past_and_the_file_kept(tmp_path):
    path = tmp_path / "host.csv"
    data = b"Quarterly export\nsource: ledger\nitem,qty\n" + b"".join(b"i%d,%d\n" % (i, i) for i in range(12))
    path.write_bytes(data)
    e = M.compute_file_stats(str(path))
    assert path.read_bytes() == data
    assert e["row_count"] == 12 and [f["name"] for f in e["fields"]] == ["item", "qty"]
    assert [p.name for p in tmp_path.iterdir()] == ["host.csv"]


@pytest.mark.parametrize("name", ["pipe.csv", "pipe.tsv", "pipe.parquet", "pipe.json", "pipe.png", "pipe.mhd",
                                  "pipe.dcm", "pipe.edf"])
def test_a_fifo_gives_no_statistics_at_once(tmp_path, within_deadline, name):
    fifo = str(tmp_path / name)
    os.mkfifo(fifo)
    assert within_deadline(lambda: M.compute_file_stats(fifo), [fifo]) is None
    if name.endswith((".csv", ".parquet")):
        assert within_deadline(lambda: M._read_tabular(fifo), [fifo]) is None
    # beside a readable table of its kind, the table alone is described
    if name.endswith(".csv"):
        good = csv(tmp_path / "good.csv", 5)
        assert within_deadline(lambda: M.compute_file_stats([fifo, good]), [fifo])["row_count"] == 5
