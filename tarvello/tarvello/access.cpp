// Dataset access: one dataset through the catalog (cached), the names that
// can be read, and the workspace's column statistics.
#include <tv/layout.hpp>

#include <optional>
#include <string>

#include "orchestrator.hpp"

namespace orch {

namespace {

// Calls the loader of the partition at `position`, limited to the keys.
py::object load_partition(py::handle partitions, py::handle position) {
  // Positions count the keys in sorted order, not in the order the mapping holds them.
  py::list keys = tv::builtins.attr("sorted")(partitions);
  py::object pos = py::reinterpret_borrow<py::object>(position);
  // With three keys, position 7 becomes 2 and -1 becomes 0. Comparing Python integers means a huge
  // position cannot overflow. Both callers check is_partitioned first, which rejects an empty
  // dict, so there is a key to pick.
  py::int_ last(static_cast<Py_ssize_t>(py::len(keys)) - 1);
  if (tv::compare(pos, last, Py_GT)) pos = last;
  if (tv::compare(pos, py::int_(0), Py_LT)) pos = py::int_(0);
  PyObject* key = PyObject_GetItem(keys.ptr(), pos.ptr());
  if (key == nullptr) throw py::error_already_set();
  py::object k = py::reinterpret_steal<py::object>(key);
  // Only the chosen partition's loader is called; the others stay unread.
  return partitions[k]();
}

bool time_partitioned_input(py::handle spec, py::handle name) {
  py::object get_name = spec.attr("get_name");
  for (auto input : spec.attr("inputs")) {
    // The first input with this dataset name decides; later ones are not consulted.
    if (!get_name(input.attr("id")).equal(name)) continue;
    return tv::truthy(option(input, "temporalFiles"));
  }
  return false;
}

// A catalog load that failed on a file the layout places and that exists:
// the data is there but cannot be read, so no later candidate stands in.
bool read_failure(const tv::ProjectLayout& layout, py::handle candidate, py::error_already_set& e) {
  static tv::LazyModule kedro_io("kedro.io");
  // The catalog does not know this candidate, which says nothing about the data, so the next
  // spelling may still succeed.
  if (e.matches(kedro_io.attr("DatasetNotFoundError").ptr())) return false;
  const tv::DatasetPlace* place = layout.by_catalog_name(candidate);
  if (place == nullptr) return false;
  py::object path = layout.path_of(*place);
  return !path.is_none() && tv::path_exists(path);
}

// What list_data offers without a catalog entry of its own: an in-memory
// input that no run has injected yet (its value), or a Parquet file of the
// inputs directory or of a partition folder (its path).
struct Listed {
  py::object value;  // the in-memory value, or None
  py::object file;   // the file to read, or None
};

// Searches in a fixed order: in-memory inputs, the inputs directory, then the partition folders.
// The first hit wins, and nullopt means there was none. Files are only located here; get_dataset
// reads them.
std::optional<Listed> find_listed(py::handle self, const tv::ProjectLayout& layout, py::handle name) {
  Bound& b = bound();
  py::dict external = self.attr("external_inputs");
  for (const auto& place : layout.datasets()) {
    if (!place.is_input() || input_format(place.record) != "MEMORY") continue;
    // Injected values are keyed by input id, while the caller asks by dataset name, so both are
    // checked on the layout's entry.
    if (external.contains(place.id) && place.name.equal(name)) {
      return Listed{py::reinterpret_borrow<py::object>(external[place.id]), py::none()};
    }
  }
  // Without a project, or with a name that is not text, there is no file path to try.
  if (!layout.has_project() || !tv::is_text(name)) return std::nullopt;
  std::string file = tv::utf8(name) + ".parquet";
  py::object staged = b.safe_path(layout.inputs_dir(), file);
  if (tv::truthy(staged.attr("is_file")())) return Listed{py::none(), staged};
  py::object data_dir = layout.data_dir();
  if (!tv::truthy(data_dir.attr("is_dir")())) return std::nullopt;
  // If several folders hold the file, the first one glob yields is taken.
  for (auto dir : data_dir.attr("glob")(tv::partition_folder_pattern())) {
    if (!tv::truthy(dir.attr("is_dir")())) continue;
    py::object part = b.safe_path(dir, file);
    if (tv::truthy(part.attr("is_file")())) return Listed{py::none(), part};
  }
  return std::nullopt;
}

// Logs the failure and raises the same Python error again, so callers see its original type.
[[noreturn]] void report_failure(py::handle name, py::error_already_set& e) {
  log().error("Failed to load dataset {}: {}", tv::str(name), tv::str(e.value()));
  throw e;
}

}  // namespace

tv::ProjectLayout layout_of(py::handle self) {
  return tv::ProjectLayout::of_workspace(self.attr("spec"), self.attr("workspace_path"),
                                         tv::attr_or_none(self, "transform_registry"));
}

// Turns the identifier into a dataset name, looks in the cache, tries the catalog under several
// spellings, then falls back to find_listed. If all of that fails, the last catalog error is
// raised.
py::object get_dataset(py::handle self, py::handle data_id, py::handle time) {
  py::dict ids = id_map(self);
  py::object spec = self.attr("spec");
  py::object name = spec.attr("get_name")(data_id);
  // Getting the identifier back unchanged means the specification gave no other name for it, so
  // the identifier map is asked. A dataset name passed as `data_id` stays as it is when the map
  // lacks it.
  if (name.equal(data_id) && ids.contains(data_id)) name = ids[data_id];

  // Partitions are cached apart from the whole: "sales" at time 3 has the key "sales:t3".
  py::object key = time.is_none() ? name : py::object(py::str("{}:t{}").format(name, time));
  py::dict cache = self.attr("_data_cache");
  // The cached object itself is returned, so a change a caller makes to it shows up in later
  // calls.
  if (cache.contains(key)) return cache[key];

  log().info("Loading {} (ID: {}, time={}) via catalog...", tv::str(name), tv::str(data_id), tv::str(time));
  py::object catalog = self.attr("_get_catalog")();
  tv::ProjectLayout layout = layout_of(self);
  std::string base = tv::str(name);
  py::list candidates;
  // The plain name goes first, then the parameter form, then the suffixed names; the first that
  // loads ends the search.
  candidates.append(name);
  candidates.append(py::str("params:" + base));
  for (std::string_view suffix : tv::catalog_suffixes) candidates.append(tv::text(base + std::string(suffix)));

  // A workbook is measured before Kedro reads it whole.
  py::object workbooks = workbook_catalog(self, spec);
  std::optional<py::error_already_set> last;
  for (auto candidate : candidates) {
    // Outside the try, so an error raised by this check ends the call instead of moving on to the
    // next candidate.
    check_workbook_dataset(self, workbooks, candidate);
    bool unreadable = false;
    try {
      py::object value;
      // The inner try marks only failures of the catalog load itself. An error from a partition
      // loader further down leaves `unreadable` false, so the search continues.
      try {
        value = catalog.attr("load")(candidate);
      } catch (py::error_already_set& e) {
        unreadable = e.matches(PyExc_Exception) && read_failure(layout, candidate, e);
        throw;
      }
      if (!time.is_none() && is_partitioned(value)) {
        py::object part = load_partition(value, time);
        cache[key] = part;
        return part;
      }
      // Without a time, a time-partitioned input gives its first partition, cached under the plain
      // name. Other partitioned datasets are returned as the dict of loaders.
      if (is_partitioned(value) && time_partitioned_input(spec, name)) {
        py::object part = load_partition(value, py::int_(0));
        cache[key] = part;
        return part;
      }
      cache[key] = value;
      return value;
    } catch (py::error_already_set& e) {
      // KeyboardInterrupt and SystemExit do not derive from Exception and are passed on at once.
      if (!e.matches(PyExc_Exception)) throw;
      if (unreadable) report_failure(name, e);
      last = e;
    }
  }
  std::optional<Listed> listed;
  try {
    listed = find_listed(self, layout, name);
  } catch (py::error_already_set& e) {
    // An ordinary error in this search is dropped, so the caller gets the catalog's error instead.
    if (!e.matches(PyExc_Exception)) throw;
  }
  if (listed) {
    py::object value = listed->value;
    if (!listed->file.is_none()) {
      try {
        value = tv::pandas.attr("read_parquet")(listed->file);
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        report_failure(name, e);
      }
    }
    cache[key] = value;
    return value;
  }
  // `last` is set here: there is at least one candidate, and each pass of the loop returns, throws
  // or stores its error.
  report_failure(name, *last);
}

py::object m_get_dataset() {
  return tv::method(
      "Tarvello", "get_dataset",
      tv::Signature({tv::arg("self"), tv::arg("data_id").ann("str"), tv::arg("time").ann("int | None").none()}, "Any"),
      [](tv::Args& a) -> py::object { return get_dataset(a[0], a[1], a[2]); },
      "Load one dataset by identifier or dataset name (a partition by position with `time`); "
      "cached until the next run, load, reset or close.");
}

py::object m_list_data() {
  return tv::method(
      "Tarvello", "list_data", tv::Signature({tv::arg("self")}, "List[str]"),
      [](tv::Args& a) -> py::object {
        py::object self = a[0];
        py::object catalog = self.attr("_get_catalog")();
        // Catalogs with a list() method are asked through it; others are iterated for their names.
        py::object names = py::hasattr(catalog, "list") ? catalog.attr("list")() : py::object(py::list(catalog));
        // Skips names already present, so catalog names keep their place at the front and a stem
        // found in several partition folders is added once.
        auto add = [&names](py::handle stem) {
          if (!names.contains(stem)) names.attr("append")(stem);
        };
        py::object inputs_dir = self.attr("_inputs_dir");
        if (tv::truthy(inputs_dir.attr("exists")())) {
          for (auto entry : inputs_dir.attr("glob")("*.parquet")) add(entry.attr("stem"));
        }
        py::object data_dir = self.attr("_data_dir");
        if (tv::truthy(data_dir.attr("exists")())) {
          for (auto dir : data_dir.attr("glob")(tv::partition_folder_pattern())) {
            if (!tv::truthy(dir.attr("is_dir")())) continue;
            for (auto entry : dir.attr("glob")("*.parquet")) add(entry.attr("stem"));
          }
        }
        return names;
      },
      "The names of the datasets that can be read: the catalog's, staged Parquet inputs and "
      "the partitions of partitioned outputs.");
}

py::object m_get_datasets_metadata() {
  return tv::method(
      "Tarvello", "get_datasets_metadata", tv::Signature({tv::arg("self")}, "List[Dict[str, Any]]"),
      [](tv::Args& a) -> py::object {
        // Without a metadata store the answer is an empty list, not an error.
        if (a[0].attr("_datasets_metadata").is_none()) return py::list();
        return a[0].attr("_datasets_metadata").attr("read_from_cache")().attr("to_api_format")();
      },
      "Column statistics of every dataset of the workspace, as records for the host.");
}

}  // namespace orch
