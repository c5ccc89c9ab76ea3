// The `datas` section of the viewer document: one rawData per dataset the
// viewer may show, with its column descriptions and the file it comes from.
#include "ostrane.hpp"

#include <string>
#include <unordered_set>

namespace ostrane {
namespace {

bool allowed(py::handle allow_list, py::handle name) {
  if (allow_list.is_none()) return true;
  return tv::contains(allow_list, name);
}

// XML 1.0 admits tab, line feed, carriage return and the code points from
// U+0020 on, except the surrogates and U+FFFE/U+FFFF.
bool xml_char(Py_UCS4 c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

// Text with every character that XML forbids (control characters, lone
// surrogates) replaced by U+FFFD, so that lxml accepts it as an attribute
// value.  Text without such characters, and any value that is not text
// (which lxml refuses as before), is returned as it is.
py::object xml_text(py::handle value) {
  py::object text = py::reinterpret_borrow<py::object>(value);
  if (!PyUnicode_Check(value.ptr())) return text;
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  // Looks for the first forbidden character. Text without one, the common case, is returned below
  // as the same object with no copy made.
  Py_ssize_t first = 0;
  while (first < n && xml_char(PyUnicode_READ(kind, data, first))) ++first;
  if (first == n) return text;
  // Replacement is one code point for one, so the length stays the same: "a", U+0001, "b" becomes
  // "a", U+FFFD, "b".
  std::u32string out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, i);
    out.push_back(xml_char(c) ? c : U'\uFFFD');
  }
  // Returns a new reference, or null with a Python error set; reinterpret_steal below takes over
  // that reference without adding another.
  PyObject* fixed = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
  if (fixed == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fixed);
}

// Describes a dataset that has no columns to list. The id can be fixed at "1" because it is the
// sole field of its dataset.
py::object stand_in(const char* name, const char* data_type, int distinct) {
  return bound().FieldMetadata(py::arg("id") = "1", py::arg("name") = name, py::arg("data_type") = data_type,
                               py::arg("distinct_count") = distinct);
}

// One call's state: the section, the statistics, the identifiers written.
class Section {
 public:
  Section(py::handle self, py::object allow_list) : allow_list_(std::move(allow_list)) {
    etree_ = bound().etree;
    sub_ = etree_.attr("SubElement");
    datas_ = etree_.attr("Element")("datas");
    catalog_ = self.attr("catalog");
    cg_ = orchestrator_of(self);
    has_cg_ = tv::truthy(cg_);
    if (has_cg_) spec_ = cg_.attr("spec");
    workspace_ = has_cg_ ? py::object(cg_.attr("workspace_path")) : py::object(py::none());
    has_workspace_ = has_cg_ && tv::truthy(workspace_);
    default_location_ = py::str(has_workspace_ ? "./tarvello.xml" : "tarvello.xml");
    py::object store = self.attr("metadata");
    // The statistics are read once for the whole section. Without a store the dictionary is empty,
    // each lookup in add gives None, and datasets that are not direct have to be loaded.
    all_stats_ = tv::truthy(store) ? store.attr("read_from_cache")() : py::dict();
    stats_get_ = all_stats_.attr("get");
  }

  void write_specification() {
    if (!has_cg_ || spec_.is_none()) return;
    py::object get_name = spec_.attr("get_name");
    for (auto input : spec_.attr("inputs")) {
      py::object id = input.attr("id");
      py::object name = get_name(id);
      // Recorded before the visibility and allow-list tests on purpose of order: a hidden dataset
      // would otherwise be missing from the set, and write_catalog would write it after all.
      spec_datasets_.add(name);
      if (!tv::truthy(py::getattr(input, "visibility", py::bool_(true)))) continue;
      if (!allowed(allow_list_, name)) continue;
      add(name, id, tv::attr_or_none(input, "format"), tv::attr_or_none(input, "location"));
    }
    for (auto node : spec_.attr("nodes")) {
      for (auto port : node.attr("output_ports")) {
        py::object id = port.attr("id");
        py::object name = get_name(id);
        spec_datasets_.add(name);
        if (!tv::truthy(py::getattr(port, "visibility", py::bool_(true)))) continue;
        if (!allowed(allow_list_, name)) continue;
        add(name, id, py::none(), py::none());
      }
    }
  }

  // Uses the catalog's list() if it has one, else its keys(); a catalog with neither adds nothing.
  void write_catalog() {
    py::object names;
    if (py::hasattr(catalog_, "list")) {
      names = catalog_.attr("list")();
    } else if (py::hasattr(catalog_, "keys")) {
      // Iterates over a copy, so a load that changes the catalog's keys can't disturb the loop.
      names = py::list(catalog_.attr("keys")());
    } else {
      return;
    }
    for (auto item : names) {
      py::object name = py::reinterpret_borrow<py::object>(item);
      // id_map_ also catches a name that the catalog lists twice.
      if (id_map_.contains(name) || spec_datasets_.contains(name)) continue;
      if (!allowed(allow_list_, name)) continue;
      add(name, py::none(), py::none(), py::none());
    }
  }

  py::object text() const {
    // Without an encoding argument lxml writes plain ASCII and turns other characters into numeric
    // references, so the ASCII decoding holds for names in any script.
    return etree_.attr("tostring")(datas_, py::arg("pretty_print") = true).attr("decode")("ascii");
  }

 private:
  void add(py::handle name, py::handle id, py::handle format, py::handle location) {
    bool direct = false;
    py::object tag;
    if (!format.is_none() && tv::truthy(format)) {
      tag = tv::to_str(format).attr("upper")();
      std::string upper = tv::utf8(tag);
      // The comparison is on upper case, so "mhd" counts as well. A direct dataset is not loaded:
      // without stored statistics it gets 0 rows and no fields.
      direct = upper == "MHD" || upper == "DICOM";
    }
    py::object fields = py::none();
    py::object rows = py::int_(0);
    py::object stats = stats_get_(name);
    if (!stats.is_none()) {
      fields = stats.attr("fields");
      rows = stats.attr("row_count");
    } else if (!direct) {
      try {
        py::object data = catalog_.attr("load")(name);
        if (tv::is_frame(data)) {
          rows = py::int_(py::len(data));
          fields = bound().MetadataExtractor.attr("extract")(data);
        } else {
          rows = py::int_(1);
          // Data that is not a frame counts as one row with one raw field.
          fields = py::list();
          fields.attr("append")(stand_in("file_content", "RAW", 1));
        }
      } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // rows may already be set if the extraction failed after the load; that count is kept and
        // just the fields are reset.
        fields = py::none();
        log().warning("Failed to load {} for metadata extraction: {}", tv::str(name), tv::str(e.value()));
      }
    }
    // Reached after a failed load, and also when stored statistics carry no fields.
    if (fields.is_none()) {
      fields = py::list();
      if (!direct) fields.attr("append")(stand_in("unknown", "STRING", 0));
    }

    // Datasets from the specification keep their own id; the others get the next free number. If
    // "1" and "2" are already written, the first catalog dataset becomes "3". This relies on the
    // specification being written first, since its ids are not checked against the numbers given
    // out.
    std::string xml_id;
    if (!id.is_none()) {
      xml_id = tv::utf8(tv::to_str(id));
    } else {
      while (written_.count(std::to_string(next_id_))) ++next_id_;
      xml_id = std::to_string(next_id_++);
    }
    written_.insert(xml_id);
    id_map_[name] = tv::text(xml_id);

    py::object raw = sub_(datas_, "rawData");
    py::object set = raw.attr("set");
    set("id", tv::text(xml_id));
    set("name", xml_text(name));
    set("rows", tv::to_str(rows));
    py::object holder = sub_(raw, "fields");
    for (auto field : fields) write_field(holder, field);
    py::object file = sub_(raw, "file");
    if (direct) {
      file.attr("set")("format", tag);
      file.attr("set")("location", direct_location(location));
    } else {
      file.attr("set")("location", default_location_);
      file.attr("set")("format", "XML");
    }
  }

  // Attribute values must be text, hence the conversions. Missing bounds are filled in: a field
  // with 7 distinct values and neither minimum nor maximum gets fieldMin "0" and fieldMax "7".
  void write_field(py::handle holder, py::handle field) {
    py::object el = sub_(holder, "field");
    py::object set = el.attr("set");
    py::object distinct = field.attr("distinct_count");
    py::object low = field.attr("min_value");
    py::object high = field.attr("max_value");
    set("id", field.attr("id"));
    set("name", xml_text(field.attr("name")));
    set("dataType", field.attr("data_type"));
    set("unit", field.attr("units"));
    set("distinctCount", tv::to_str(distinct));
    set("fieldMin", low.is_none() ? py::str("0") : xml_text(tv::to_str(low)));
    set("fieldMax", xml_text(tv::to_str(high.is_none() ? distinct : high)));
  }

  // A direct dataset's own file or folder, a relative one taken from the
  // workspace.
  py::object direct_location(py::handle location) const {
    // With workspace /w, "scans/a.mhd" becomes /w/scans/a.mhd. An absolute location, or a relative
    // one without a workspace, is returned as given, and an empty one falls back to the default
    // document.
    if (location.is_none() || !tv::truthy(location)) return default_location_;
    py::object path = bound().Path(location);
    if (!tv::truthy(path.attr("is_absolute")()) && has_workspace_) {
      return tv::to_str((bound().Path(workspace_) / path).attr("resolve")());
    }
    return py::reinterpret_borrow<py::object>(location);
  }

  py::object allow_list_;
  py::object etree_, sub_, datas_, catalog_, cg_, spec_ = py::none(), workspace_;
  bool has_cg_ = false, has_workspace_ = false;
  py::object default_location_, all_stats_, stats_get_;
  py::set spec_datasets_;
  // Maps a dataset name to the id it was written under.
  py::dict id_map_;
  std::unordered_set<std::string> written_;  // every id written in this call
  long long next_id_ = 1;
};

}  // namespace

// The computed list may itself be None, which then means no limit. The specification must be
// written before the catalog, because the catalog pass depends on the names and ids the first pass
// leaves behind.
py::object generate_datas(py::handle self, py::handle allow_list) {
  py::object allow = py::reinterpret_borrow<py::object>(allow_list);
  if (allow.is_none()) allow = self.attr("_compute_allow_list")();
  Section section(self, allow);
  section.write_specification();
  section.write_catalog();
  return section.text();
}

}  // namespace ostrane
