// Maintenance of the statistics store: clearing, lookups and counting,
// removing and merging entries, and the partition field.
#include "store_common.hpp"

namespace metadata::store {

namespace {

const char* const kModule = "tarvello.metadata";

// Every exit gives None: a missing file, a successful delete and a failed one look the same to the
// caller and differ only in what is reported.
py::object clear(tv::Args& a) {
  py::object cache_path = a[0].attr("cache_path");
  try {
    CacheFolder folder(cache_path, false);
    if (!folder.holds_file()) {
      report("[DEBUG] Cache file does not exist, nothing to clear");
      return py::none();
    }
    // Waits for a writer in progress, so its rewrite cannot bring the
    // statistics back after they were cleared.
    try {
      folder.lock();
    } catch (py::error_already_set& e) {
      // An ordinary failure to lock is dropped and the file is still deleted. Errors that
      // ordinary() rejects go on to the outer handler, which rethrows them too.
      if (!ordinary(e)) throw;
    }
    folder.remove_file();
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    report("[DEBUG] Error deleting cache file: " + error_text(e));
  }
  return py::none();
}

// Goes through self's read_from_cache without an identifier filter, so the file is read and
// converted again on every lookup and nothing is remembered between calls.
py::object get(tv::Args& a) { return a[0].attr("read_from_cache")().attr("get")(a[1]); }

// Membership rests on get, so it costs a full read of the file, and a file that cannot be read
// answers False just as an absent name does.
py::object contains_method(tv::Args& a) { return py::bool_(!a[0].attr("get")(a[1]).is_none()); }

// Counts what read_from_cache returns, not the raw entries in the file, so a failed read is
// counted as the empty result.
py::object length(tv::Args& a) { return py::int_(py::len(a[0].attr("read_from_cache")())); }

// Works as a read, change and write under the folder lock. Opening the folder and refusing a link
// happen before the try, so those errors reach the caller, while ordinary errors after that point
// become a return of 0.
py::object remove_datasets(tv::Args& a) {
  py::object cache_path = a[0].attr("cache_path");
  py::object names = a[1];
  // Empty or None names end the call before the folder is opened or locked.
  if (!tv::truthy(names)) return py::int_(0);
  // A link at the folders or at the file is an error, not a failure to
  // pass over.
  CacheFolder folder(cache_path, false);
  if (!folder.holds_file()) return py::int_(0);
  folder.refuse_link();
  try {
    folder.lock();
    py::object doc = folder.read_document();
    py::object datasets = doc.attr("get")("datasets", py::dict());
    // A fresh object that no document can contain marks an absent key, so an entry whose stored
    // value is None still counts as removed.
    py::object missing = tv::builtins.attr("object")();
    long removed = 0;
    for (auto name : names) {
      // A repeated name counts once: with only "a" stored, the names "a", "a", "b" give 1, as the
      // second pop no longer finds it.
      if (!datasets.attr("pop")(name, missing).is(missing)) ++removed;
    }
    // The file is rewritten only when something was removed. If this write fails in an ordinary
    // way, the handler returns 0 although the entries were already popped in memory.
    if (removed > 0) folder.write_text(dumps(doc, false));
    return py::int_(removed);
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
    return py::int_(0);
  }
}

py::object add_partition_field(tv::Args& a) {
  py::object cache_path = a[0].attr("cache_path");
  py::object dataset_name = a[1], n_partitions = a[2], label = a[3];
  try {
    CacheFolder folder(cache_path, false);
    if (!folder.holds_file()) return py::none();
    folder.lock();
    py::object doc = folder.read_document();
    py::object entry = doc.attr("get")("datasets", py::dict()).attr("get")(dataset_name);
    // An unknown dataset name or an empty entry leaves the file untouched.
    if (!tv::truthy(entry)) return py::none();
    // setdefault ties a new list to the entry when it has none, so the append further down reaches
    // the document that is written.
    py::object fields = entry.attr("setdefault")("fields", py::list());
    py::str partition("__partition__");
    py::object largest = py::int_(0);
    bool any = false;
    for (auto field : fields) {
      // A field of this name ends the call before any write, so a second call keeps the values of
      // the first, even with another partition count.
      if (field.attr("get")("name").equal(partition)) return py::none();
    }
    for (auto field : fields) {
      py::object id = tv::int_of(field.attr("get")("id", 0));
      // The first id is taken whatever its value, so negative ids work as well: a lone -5 leads to
      // -4. Ids 1, 3 and 2 lead to "4", and an empty list leads to "1".
      if (!any || id > largest) largest = id;
      any = true;
    }
    py::dict added;
    added["id"] = tv::to_str(largest + py::int_(1));
    added["name"] = partition;
    added["data_type"] = "FLOAT";
    added["min_value"] = py::float_(0.0);
    // The range starts at zero, so 4 partitions give a minimum of 0.0, a maximum of 3.0 and a
    // distinct count of 4.
    added["max_value"] = tv::float_of(n_partitions - py::int_(1));
    added["distinct_count"] = n_partitions;
    added["units"] = label;
    fields.attr("append")(added);
    folder.write_text(dumps(doc, false));
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
  return py::none();
}

// An entry as it goes into the file: the EDF patient name, which identifies a
// person, is left out of its dataset information (the caller's map is not
// changed).
py::object without_patient(py::handle entry) {
  // Anything without patient information comes back as the same object, uncopied. Only an entry
  // that has to change is duplicated.
  if (!PyDict_Check(entry.ptr())) return py::reinterpret_borrow<py::object>(entry);
  py::dict e = py::reinterpret_borrow<py::dict>(entry);
  if (!e.contains("info")) return e;
  py::object info = e["info"];
  if (!PyDict_Check(info.ptr()) || !py::reinterpret_borrow<py::dict>(info).contains("patient_info")) {
    return e;
  }
  // Both copies are shallow, and only the two levels that change are copied; the other values stay
  // shared with the caller's map, so they must not be modified through the result.
  py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(e.ptr()));
  py::dict info_copy = py::reinterpret_steal<py::dict>(PyDict_Copy(info.ptr()));
  PyDict_DelItemString(info_copy.ptr(), "patient_info");
  copy["info"] = info_copy;
  return copy;
}

// Entries replace those of the same name as a whole, without merging their fields. Unlike
// store_stats, this does not remove entries that hold the same identifier under another name.
// Errors from the lock, the link check or the write reach the caller.
py::object merge_datasets(tv::Args& a) {
  py::object cache_path = a[0].attr("cache_path");
  py::object entries = a[1];
  if (!tv::truthy(entries)) return py::int_(0);
  CacheFolder folder(cache_path, true);
  folder.lock();
  folder.refuse_link();

  py::object catalogue = empty_catalogue();
  std::optional<std::string> unreadable;
  if (folder.holds_file()) {
    try {
      catalogue = folder.read_document();
    } catch (py::error_already_set& e) {
      if (!ordinary(e)) throw;
      catalogue = empty_catalogue();
      // The error text is kept rather than reported at once, so a call that stores nothing neither
      // warns nor moves the unreadable file.
      unreadable = error_text(e);
    }
  }
  if (!tv::contains(catalogue, py::str("datasets"))) catalogue["datasets"] = py::dict();
  py::object datasets = catalogue["datasets"];
  long stored = 0;
  py::str fields_key("fields");
  for (auto item : entries.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    // Entries without "fields" are skipped and not counted: of {"a": {"fields": []}, "b": {"id":
    // "7"}} only "a" is stored and the result is 1.
    if (!tv::contains(pair[1], fields_key)) continue;
    py::object entry = without_patient(pair[1]);
    // The C call signals failure by its return value with the Python error already set, so it has
    // to be turned into a C++ exception here.
    if (PyObject_SetItem(datasets.ptr(), pair[0].ptr(), entry.ptr()) != 0) throw py::error_already_set();
    ++stored;
  }
  if (stored > 0) {
    if (unreadable) {
      report("[WARNING] Warning: could not read existing cache: " + *unreadable);
      // Must come before the write, which puts a new catalogue under the same path.
      folder.move_unreadable_aside();
    }
    folder.write_text(dumps(catalogue, false));
  }
  return py::int_(stored);
}

}  // namespace

// The argument order in each signature fixes the a[0], a[1] and later positions the functions
// above read, so the two have to change together.
void add_maintenance_methods(py::dict& ns) {
  auto self_only = [](const char* ret) { return tv::Signature({tv::arg("self")}, ret); };
  ns["clear"] = tv::function(kModule, "Metadata.clear", self_only("None"), clear, "Delete the statistics file.");
  ns["get"] = tv::function(kModule, "Metadata.get",
                           tv::Signature({tv::arg("self"), tv::arg("name").ann("str")}, "Optional[DatasetStats]"), get,
                           "The statistics stored under a dataset name, or None.");
  ns["__contains__"] = tv::function(kModule, "Metadata.__contains__",
                                    tv::Signature({tv::arg("self"), tv::arg("name").ann("str")}, "bool"),
                                    contains_method, "Whether statistics are stored under the dataset name.");
  ns["__len__"] = tv::function(kModule, "Metadata.__len__", self_only("int"), length, "The number of stored datasets.");
  ns["remove_datasets"] = tv::function(
      kModule, "Metadata.remove_datasets", tv::Signature({tv::arg("self"), tv::arg("names").ann("List[str]")}, "int"),
      remove_datasets, "Remove the entries of the given dataset names; returns how many were removed.");
  ns["add_partition_field"] = tv::function(
      kModule, "Metadata.add_partition_field",
      tv::Signature({tv::arg("self"), tv::arg("dataset_name").ann("str"), tv::arg("n_partitions").ann("int"),
                     tv::arg("partition_label").ann("str").def("partition")},
                    "None"),
      add_partition_field,
      "Append the field \"__partition__\" numbering the partitions to a stored entry\n"
      "(once per entry).  Never raises.");
  ns["merge_datasets"] = tv::function(
      kModule, "Metadata.merge_datasets",
      tv::Signature({tv::arg("self"), tv::arg("entries").ann("Dict[str, Dict[str, Any]]")}, "int"), merge_datasets,
      "Store whole statistics entries (those that hold \"fields\") under their names;\n"
      "returns how many were stored.");
}

}  // namespace metadata::store
