// Statistics of data files without a workspace: one statistics entry for a
// file, or for a set of table files of one kind.
#include <sys/stat.h>
#include <unistd.h>

#include "store_common.hpp"

namespace metadata::store {

namespace {

tv::LazyModule os_module("os");

// The file as a binary file object for the readers, opened without waiting
// on a FIFO or a device.
py::object open_binary(py::handle path) { return tv::open_regular_file(path, "rb"); }

// Runs `read` over the opened file and closes it whichever way it ends.
template <typename Read>
py::object with_open(py::handle path, Read read) {
  py::object file = open_binary(path);
  auto close = tv::on_exit([&] { file.attr("close")(); });
  return read(file);
}

// The describers that open the file by its path get nothing but a regular
// file or a folder: a FIFO or a device fails (OSError) without being opened.
void refuse_special(py::handle path) {
  const std::string bytes = tv::fs_bytes(path);
  struct stat st{};
  int rc;
  {
    py::gil_scoped_release unlocked;
    rc = ::stat(bytes.c_str(), &st);
  }
  if (rc == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) tv::raise_file_error({tvk::kNotRegularFile, bytes});
}

const long kCsvRowCap = 50000;
const long kCountChunk = 1 << 16;

py::object extension(py::handle path) {
  py::tuple parts = os_module.attr("path").attr("splitext")(path);
  return parts[1].attr("lower")();
}

bool is_one_of(py::handle ext, std::initializer_list<const char*> options) {
  const std::string e = tv::utf8(ext);
  for (const char* o : options) {
    if (e == o) return true;
  }
  return false;
}

// One table file as read for statistics.  `csv_kwargs` holds the reader
// keywords of a CSV or TSV file (without the row cap); it stays empty for
// Parquet files.
struct TableRead {
  py::object frame = py::none();
  bool csv = false;
  py::dict csv_kwargs;
};

TableRead read_table(py::handle file_path, py::handle nrows) {
  TableRead out;
  py::object ext = extension(file_path);
  try {
    if (is_one_of(ext, {".csv", ".tsv"})) {
      // The host's file is never rewritten: the reader passes over the
      // preamble lines that the characterization counted.
      py::object dialect = tv::sibling("tarvello.loaders").attr("_characterize_csv_uncut")(file_path);
      py::dict kw;
      if (!nrows.is_none()) kw["nrows"] = nrows;
      py::object skip = dialect.attr("get")("skipLines");
      if (PyLong_Check(skip.ptr()) && tv::truthy(skip)) {
        kw["skiprows"] = skip;
        out.csv_kwargs["skiprows"] = skip;
      }
      py::object sep = dialect.attr("get")("fieldSeparator");
      if (tv::truthy(sep)) {
        kw["sep"] = sep;
        out.csv_kwargs["sep"] = sep;
      }
      if (dialect.attr("get")("header").is(py::bool_(false))) {
        kw["header"] = py::none();
        out.csv_kwargs["header"] = py::none();
      }
      // A file that is not UTF-8 is read in the encoding its
      // characterization detected.
      py::object encoding = dialect.attr("get")("encoding");
      if (tv::truthy(encoding)) {
        kw["encoding"] = encoding;
        out.csv_kwargs["encoding"] = encoding;
      }
      out.frame = with_open(file_path, [&](py::handle f) { return tv::pandas.attr("read_csv")(f, **kw); });
      out.csv = true;
    } else if (is_one_of(ext, {".parquet"})) {
      out.frame = with_open(file_path, [&](py::handle f) { return tv::pandas.attr("read_parquet")(f); });
    }
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    out.frame = py::none();
  }
  return out;
}

// The number of records of a whole CSV or TSV file, read in chunks of one
// column with the same reader keywords, or none when that read fails.
std::optional<long long> count_records(py::handle file_path, const py::dict& csv_kwargs) {
  try {
    py::dict kw = py::reinterpret_steal<py::dict>(PyDict_Copy(csv_kwargs.ptr()));
    kw["usecols"] = py::make_tuple(0);
    kw["chunksize"] = kCountChunk;
    long long total = 0;
    with_open(file_path, [&](py::handle f) {
      py::object reader = tv::pandas.attr("read_csv")(f, **kw);
      auto close = tv::on_exit([&] { reader.attr("close")(); });
      for (auto chunk : reader) total += static_cast<long long>(py::len(chunk));
      return py::none();
    });
    return total;
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return std::nullopt;
  }
}

py::object read_tabular(tv::Args& a) { return read_table(a[0], a[1]).frame; }

struct Described {
  py::object fields = py::none();
  py::object row_count = py::int_(0);
  py::object info = py::none();
};

void describe_tables(const py::list& paths, Described& out) {
  py::list frames;
  long long rows = 0;
  bool capped = false;
  for (auto path : paths) {
    TableRead t = read_table(path, py::int_(kCsvRowCap));
    if (t.frame.is_none()) continue;
    frames.append(t.frame);
    long long read_rows = static_cast<long long>(py::len(t.frame));
    if (t.csv && read_rows >= kCsvRowCap) {
      // The statistics come from the first rows only; the count covers them all.
      std::optional<long long> all = count_records(path, t.csv_kwargs);
      if (all && *all > read_rows) {
        capped = true;
        read_rows = *all;
      } else if (!all) {
        capped = true;
      }
    }
    rows += read_rows;
  }
  if (py::len(frames) == 0) return;
  py::object df =
      py::len(frames) == 1 ? py::object(frames[0]) : tv::pandas.attr("concat")(frames, py::arg("ignore_index") = true);
  out.fields = tv::own_attr("MetadataExtractor").attr("extract")(df);
  out.row_count = py::int_(rows);
  if (capped) {
    // Uniqueness seen in a truncated read says nothing about the whole file.
    for (auto field : out.fields) field.attr("is_unique") = false;
  }
}

void describe_first(py::handle ext, py::handle first, Described& out) {
  py::object cls = tv::own_attr("Metadata");
  if (is_one_of(ext, {".json"})) {
    py::object text = with_open(first, [](py::handle f) { return f.attr("read")().attr("decode")("utf-8"); });
    py::object value = py::module_::import("json").attr("loads")(text);
    out.fields = cls.attr("_describe_json_structure")(value);
    out.row_count = py::int_(PyList_Check(value.ptr()) ? py::len(value) : py::len(value.attr("keys")()));
  } else if (is_one_of(ext, {".png", ".jpg", ".jpeg", ".tiff", ".tif", ".bmp", ".webp", ".gif"})) {
    py::object pil = py::module_::import("PIL.Image");
    out.fields = with_open(first, [&](py::handle f) {
      py::object image = pil.attr("open")(f);
      auto close = tv::on_exit([&] { image.attr("close")(); });
      return py::object(cls.attr("_describe_image")(image));
    });
    out.row_count = py::int_(1);
  } else if (is_one_of(ext, {".mhd"})) {
    refuse_special(first);
    out.fields = cls.attr("_describe_mhd")(first);
    out.row_count = py::int_(1);
  } else if (is_one_of(ext, {".dcm"})) {
    refuse_special(first);
    out.fields = cls.attr("_describe_dicom")(first);
    out.row_count = py::int_(1);
  } else if (is_one_of(ext, {".edf"})) {
    refuse_special(first);
    py::object pair = tv::own_attr("_describe_edf")(first);
    py::object items = tv::builtins.attr("tuple")(pair);
    if (py::len(items) != 2) {
      tv::value_error(tv::format("expected 2 values to unpack, got {}", py::len(items)));
    }
    py::object fields = items[py::int_(0)], info = items[py::int_(1)];
    out.row_count = info.attr("pop")("_total_samples", 0);
    // The patient name identifies a person: entries of this kind go into
    // shared statistics files, so it is left out here.
    info.attr("pop")("patient_info", py::none());
    out.fields = fields;
    out.info = info;
  }
}

py::object compute_file_stats(tv::Args& a) {
  os_module.get();
  tv::pandas.get();
  py::object given = a[0];
  py::list paths;
  if (PyUnicode_Check(given.ptr())) {
    paths.append(given);
  } else {
    paths = py::reinterpret_steal<py::list>(PySequence_List(given.ptr()));
    if (!paths) throw py::error_already_set();
  }
  if (py::len(paths) == 0) return py::none();
  py::object ext = extension(paths[0]);

  Described d;
  try {
    if (is_one_of(ext, {".csv", ".tsv", ".parquet"})) {
      describe_tables(paths, d);
    } else {
      describe_first(ext, paths[0], d);
    }
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return py::none();
  }
  if (d.fields.is_none()) return py::none();

  py::dict entry;
  entry["row_count"] = d.row_count;
  py::list field_maps;
  for (auto record : d.fields) field_maps.append(field_entry(record));
  entry["fields"] = field_maps;
  entry["type"] = "input";
  entry["last_updated"] = now_iso();
  if (tv::truthy(d.info)) entry["info"] = d.info;
  return entry;
}

}  // namespace

void bind_files(py::module_& m) {
  tv::def(m, "_read_tabular",
          tv::Signature({tv::arg("file_path").ann("str"), tv::arg("nrows").ann("Optional[int]").def(50000)},
                        "Optional[pd.DataFrame]"),
          read_tabular, "Read a CSV, TSV (characterized first) or Parquet file; None when it cannot be read.");
  tv::def(m, "compute_file_stats",
          tv::Signature({tv::arg("file_paths").ann("Union[str, List[str]]")}, "Optional[Dict[str, Any]]"),
          compute_file_stats,
          "The statistics entry of one file, or of several table files of one kind\n"
          "(rows, fields, type, time stamp and, for EDF files, the recording facts).\n"
          "None when nothing could be described.");
}

}  // namespace metadata::store
