// The statistics store: construction, describing and storing one dataset,
// replacing the file with host text, and reading the stored statistics.
#include "store_common.hpp"

namespace metadata::store {

namespace {

const char* const kModule = "tarvello.metadata";

// Gives the missing-file and failed-read exits of read_from_cache the same result type as a
// successful read.
py::object empty_result() { return tv::own_attr("MetadataResult")(); }

// Only composes and keeps the path; no folder or file is touched until a method needs it. The
// other methods take cache_path from the object again on each call.
py::object init(tv::Args& a) {
  py::object path = tv::join(a[1], {"pipeline", "cache", "catalogue_stats.json"});
  a[0].attr("cache_path") = path;
  return py::none();
}

// Picks the description by the type of the value, testing data frames first, then lists and dicts,
// then images. Each branch ends in the same store step with its own row count.
py::object update_stats(tv::Args& a) {
  py::object self = a[0], name = a[1], df = a[2], dataset_id = a[3], dataset_type = a[4];
  auto store = [&](py::handle fields, py::handle rows) {
    // Called through the object rather than directly, so a store_stats overridden in a subclass is
    // used.
    self.attr("store_stats")(name, fields, rows, py::arg("dataset_id") = dataset_id,
                             py::arg("dataset_type") = dataset_type);
  };
  if (tv::is_frame(df)) {
    py::int_ rows(py::len(df));
    py::object fields = tv::own_attr("MetadataExtractor").attr("extract")(df);
    store(fields, rows);
    return py::none();
  }
  if (PyList_Check(df.ptr()) || PyDict_Check(df.ptr())) {
    py::object fields = tv::own_attr("Metadata").attr("_describe_json_structure")(df);
    // A list counts its items and a dict its top-level keys: a list of three records gives 3, and
    // {"a": 1, "b": 2} gives 2.
    py::int_ rows(PyList_Check(df.ptr()) ? py::len(df) : py::len(df.attr("keys")()));
    store(fields, rows);
    return py::none();
  }
  try {
    // Imported only once the other types are ruled out, so data frames and JSON values do not need
    // Pillow.
    py::object image = py::module_::import("PIL.Image");
    if (tv::is_instance(df, image.attr("Image"))) {
      py::object fields = tv::own_attr("Metadata").attr("_describe_image")(df);
      store(fields, py::int_(1));
    }
  } catch (py::error_already_set& e) {
    // Without Pillow the import fails with ImportError, and the value is then ignored like any
    // other unsupported type.
    if (!e.matches(PyExc_ImportError)) throw;
  }
  return py::none();
}

// Loads the whole document, replaces one entry and writes everything back under the folder lock.
// All changes before the write are in memory only, so an error on the way leaves the stored
// statistics as they were.
py::object store_stats(tv::Args& a) {
  py::object self = a[0], name = a[1], fields = a[2], row_count = a[3], dataset_id = a[4], dataset_type = a[5];
  py::object cache_path = self.attr("cache_path");

  py::object top = empty_catalogue();

  // The folder is needed for the lock file; a failure here reaches the
  // caller as it is.
  CacheFolder folder(cache_path, true);
  // Taken before the file is read; otherwise two writers could start from the same old document
  // and the later one would drop the other's entry.
  folder.lock();
  try {
    folder.refuse_link();
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    report("[ERROR] ERROR writing stats for '" + tv::str(name) + "': " + error_text(e));
    throw;
  }

  bool unreadable = false;
  if (folder.holds_file()) {
    try {
      top = folder.read_document();
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      report("[WARNING] Warning: could not read existing cache: " + error_text(e));
      // When the read throws, top is still the empty catalogue from above, so storing goes on from
      // there. The flag delays moving the old file until the new text is about to be written.
      unreadable = true;
    }
  }
  // A file that parses may still lack these keys, and the steps below index "datasets" directly.
  if (!tv::contains(top, py::str("datasets"))) top["datasets"] = py::dict();
  if (!tv::contains(top, py::str("last_pipeline_run"))) top["last_pipeline_run"] = "";

  py::list field_entries;
  // Converted before the datasets are changed; a record that lacks one of the expected attributes
  // raises here.
  for (auto record : fields) field_entries.append(field_entry(record));

  py::object datasets = top["datasets"];
  // Without this test, a None identifier would match the entries stored without one and remove
  // them all.
  if (!dataset_id.is_none()) {
    py::list stale;
    for (auto item : datasets.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object stored_id = pair[1].attr("get")("id");
      // Finds entries that hold the same identifier under another name. If "old" has id "7" and
      // "new" is stored with id "7", "old" is removed. The entry under the same name is left out,
      // as it is overwritten below.
      if (tv::compare(stored_id, dataset_id, Py_EQ) && !tv::compare(pair[0], name, Py_EQ)) stale.append(pair[0]);
    }
    // The keys are collected first because deleting from a dict while iterating over its items
    // raises an error in Python.
    for (auto key : stale) {
      if (PyObject_DelItem(datasets.ptr(), key.ptr()) != 0) throw py::error_already_set();
    }
  }

  // Built from scratch, so nothing of an earlier entry under this name survives, including a
  // partition field added to it.
  py::dict entry;
  entry["id"] = dataset_id;
  entry["type"] = dataset_type;
  entry["row_count"] = row_count;
  entry["fields"] = field_entries;
  entry["last_updated"] = now_iso();
  if (PyObject_SetItem(datasets.ptr(), name.ptr(), entry.ptr()) != 0) throw py::error_already_set();
  top["last_pipeline_run"] = now_iso();

  try {
    // The unreadable file has to be moved before the write, which would otherwise replace it.
    if (unreadable) folder.move_unreadable_aside();
    folder.write_text(dumps(top, true));
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    report("[ERROR] ERROR writing stats for '" + tv::str(name) + "': " + error_text(e));
    // The report does not replace the error: the caller still gets the exception and can tell that
    // nothing was stored.
    throw;
  }
  return py::none();
}

// The text is not parsed or checked here, so malformed JSON shows only at a later read. The lock
// keeps the replacement from falling between another writer's read and write.
py::object write_raw_cache(tv::Args& a) {
  py::object cache_path = a[0].attr("cache_path");
  CacheFolder folder(cache_path, true);
  folder.lock();
  folder.write_text(a[1]);
  return py::none();
}

// Reads without taking the lock. Ordinary errors are reported and turned into an empty result, so
// a caller cannot tell a failed read from an empty store by the return value.
py::object read_from_cache(tv::Args& a) {
  py::object cache_path = a[0].attr("cache_path");
  py::object wanted = a[1];
  // A single identifier is wrapped in a list because the membership test on a plain string would
  // match substrings, so "12" would also select "1".
  if (PyUnicode_Check(wanted.ptr())) {
    py::list one;
    one.append(wanted);
    wanted = one;
  }
  try {
    // A link at the folders or at the file is reported as a read error.
    CacheFolder folder(cache_path, false);
    if (!folder.holds_file()) {
      report("[WARNING] Cache file does not exist, returning empty result");
      return empty_result();
    }
    py::object doc = folder.read_document();
    py::object datasets = doc.attr("get")("datasets", py::dict());
    py::object from_dict = tv::own_attr("DatasetStats").attr("from_dict");
    py::dict result;
    for (auto item : datasets.attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      py::object id = pair[1].attr("get")("id");
      // Identifiers are compared as text, so a stored 7 matches a wanted "7". A missing, None,
      // empty or zero identifier reads as "0", which means that asking for "0" also selects
      // entries stored without one.
      py::object id_text = tv::truthy(id) ? py::object(tv::to_str(id)) : py::object(py::str("0"));
      if (!wanted.is_none() && !tv::contains(wanted, id_text)) continue;
      // The name is passed separately because an entry holds it only as its key. One entry that
      // fails to convert makes the whole result empty, as the handler below drops what was
      // gathered so far.
      result[pair[0]] = from_dict(pair[1], py::arg("name") = pair[0]);
    }
    return tv::own_attr("MetadataResult")(result);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    report("[ERROR] ERROR reading catalogue_stats.json: " + error_text(e));
    return empty_result();
  }
}

}  // namespace

// Turns a field record into the map kept in the file. The listed attributes must all exist on the
// record, and a None value still gets its key.
py::dict field_entry(py::handle record) {
  py::dict out;
  for (const char* key :
       {"id", "name", "data_type", "min_value", "max_value", "is_unique", "units", "distinct_count", "uniques"}) {
    out[key] = record.attr(key);
  }
  py::object info = record.attr("info");
  // Written only when it holds something, so readers must expect the key to be absent.
  if (tv::truthy(info)) out["info"] = info;
  return out;
}

void add_store_methods(py::dict& ns) {
  ns["__init__"] = tv::function(kModule, "Metadata.__init__",
                                tv::Signature({tv::arg("self"), tv::arg("workspace_path").ann("Path")}), init,
                                "Store over <workspace_path>/pipeline/cache/catalogue_stats.json.");
  // The defaults matter to callers: without an identifier, store_stats skips its search for
  // entries to remove, and the type becomes "input".
  ns["update_stats"] =
      tv::function(kModule, "Metadata.update_stats",
                   tv::Signature({tv::arg("self"), tv::arg("name").ann("str"), tv::arg("df").ann("Any"),
                                  tv::arg("dataset_id").ann("Optional[str]").none(),
                                  tv::arg("dataset_type").ann("str").def("input")},
                                 "None"),
                   update_stats,
                   "Describe a data frame, a JSON value (list or dict) or a Pillow image and store\n"
                   "its statistics under `name`.  Other values are ignored.  A data frame is retyped\n"
                   "in place by the column type inference.");
  ns["store_stats"] = tv::function(
      kModule, "Metadata.store_stats",
      tv::Signature({tv::arg("self"), tv::arg("name").ann("str"), tv::arg("fields").ann("List[FieldMetadata]"),
                     tv::arg("row_count").ann("int"), tv::arg("dataset_id").ann("Optional[str]").none(),
                     tv::arg("dataset_type").ann("str").def("input")},
                    "None"),
      store_stats,
      "Store one dataset entry.  Other entries under the same identifier are removed.\n"
      "A failed write is reported and raised; the previous file then stays as it was.");
  ns["write_raw_cache"] = tv::function(kModule, "Metadata.write_raw_cache",
                                       tv::Signature({tv::arg("self"), tv::arg("json_string").ann("str")}, "None"),
                                       write_raw_cache, "Replace the statistics file with the given text, unchanged.");
  // The filter has to stay optional, since get and __len__ call this with no arguments to see all
  // entries.
  ns["read_from_cache"] = tv::function(
      kModule, "Metadata.read_from_cache",
      tv::Signature({tv::arg("self"), tv::arg("dataset_ids").ann("Optional[List[str]]").none()}, "MetadataResult"),
      read_from_cache,
      "The stored statistics keyed by dataset name, optionally only those whose\n"
      "identifier text is among `dataset_ids`.  Empty for a missing or unreadable file.");
}

}  // namespace metadata::store
