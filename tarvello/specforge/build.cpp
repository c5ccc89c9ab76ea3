// build_tarvello_inputs: a list of files and folders becomes the inputs of a
// workspace's specification, through an orchestrator opened on the
// workspace, with an Excel tidying node for every workbook.
#include <sys/stat.h>

#include <cerrno>

#include <string>
#include <unordered_set>

#include <tv/locks.hpp>

#include "specforge.hpp"

namespace specforge {

namespace {

tv::LazyModule os_path("os.path");
tv::LazyModule json_module("json");
tv::LazyModule abc_module("collections.abc");

// Compared as Python text: a name read from an undecodable file name keeps
// its surrogate escapes.
bool is_one_of(py::handle text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.equal(py::str(word))) return true;
  }
  return false;
}

// A path that exists and is neither a regular file nor a folder (a FIFO, a
// socket, a device), where reading could wait for ever.  Links are
// followed; a path naming nothing is not special.
bool is_special_file(py::handle given) {
  struct stat st{};
  // The path is encoded while the interpreter lock is still held, because that works on Python
  // objects; the stat below runs without the lock, as it can take long on a slow mount.
  const std::string path = tv::fs_bytes(given);
  int rc;
  {
    py::gil_scoped_release unlocked;
    rc = ::stat(path.c_str(), &st);
  }
  // A failed stat counts as not special, so a missing path passes here and is left to the later
  // steps of add_entry.
  return rc == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// A path that ends in a loop of symbolic links: no resolution of it ends.
bool is_link_loop(py::handle given) {
  struct stat st{};
  const std::string path = tv::fs_bytes(given);
  int rc;
  {
    py::gil_scoped_release unlocked;
    rc = ::stat(path.c_str(), &st);
  }
  return rc != 0 && errno == ELOOP;
}

// safe_path of an entry, or None (and the error's text in `why`) when the
// path is a loop of symbolic links, which the path guard cannot resolve.
py::object resolved_or_loop(py::handle path, std::string& why) {
  try {
    return tv::own_attr("safe_path")(path);
  } catch (py::error_already_set& e) {
    // Two tests must agree before the error is absorbed: it derives from Exception, so a
    // KeyboardInterrupt goes through, and stat itself reports the loop. Other failures of the path
    // guard reach the caller and end the build.
    if (!is_ordinary(e) || !is_link_loop(path)) throw;
    why = tv::str(e.value());
    return py::none();
  }
}

// A text the specification file cannot hold as written: an undecodable
// byte of a file name (a surrogate escape), a control character, or a
// character XML forbids.
bool unstorable(py::handle text) {
  // The buffer is read in place through macros that do not check the type, so `text` must already
  // be a str.
  PyObject* s = text.ptr();
  const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
  const int kind = PyUnicode_KIND(s);
  const void* data = PyUnicode_DATA(s);
  for (Py_ssize_t k = 0; k < n; ++k) {
    const Py_UCS4 c = PyUnicode_READ(kind, data, k);
    // Tab and line feed are refused too, although XML allows them. Example: byte 0xE9 in a name
    // that is not valid UTF-8 is decoded to U+DCE9, which lies in the surrogate range 0xD800 to
    // 0xDFFF.
    if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) return true;
  }
  return false;
}

void skip_with_warning(py::handle given, const char* why) {
  log_text(kWarning, py::str("build_tarvello_inputs: skipping {}: {}").format(py::repr(given), why));
}

// Expects the suffix in lower case and with its dot, as lower_suffix and the `ext` of add_entry
// give it.
bool is_workbook_suffix(py::handle ext) { return is_one_of(ext, {".xlsx", ".xls", ".ods", ".xlsm"}); }

py::object lower_suffix(py::handle path_text) { return tv::own_attr("Path")(path_text).attr("suffix").attr("lower")(); }

// The state of one call.
struct Build {
  py::object orchestrator;
  bool drawn_from_spec = false;  // identifiers from give_id (an existing_xml was named)
  // Identifiers handed out by this call for stems; stays empty when drawn_from_spec is set.
  std::unordered_set<std::string> used_ids;
  // Base names already declared, from the opened specification and then from the entries as they
  // are handled. Folders are not compared, so /a/x.csv and /b/x.csv count as the same input.
  py::set existing_basenames;
  // Base names of group members other than the group's key; such a file is declared through its
  // primary file, not as an input of its own.
  py::set companions;
  // Bulleted stems of the workbooks in the list, passed to each tidying node; empty when there are
  // fewer than two.
  py::str file_context = py::str("");
  py::dict temporal_info;
  py::object inputs_dir;
  py::object characterize_csv;

  py::str get_id(py::handle stem, const char* suffix = "") {
    if (drawn_from_spec) return tv::to_str(orchestrator.attr("give_id")());
    // The suffix is hashed with the stem, so a workbook's input, node and port start from
    // different texts. The hash gives 1000 to 9999; a taken number moves up by one until it is
    // free (4321 taken, then 4322), so a collision is settled by the order of the entries and may
    // pass 9999.
    std::string id = tv::utf8(stable_input_id(tv::to_str(stem) + py::str(suffix)));
    while (used_ids.count(id)) id = std::to_string(std::stoll(id) + 1);
    used_ids.insert(id);
    return tv::text(id);
  }

  void add_input(py::dict kwargs) { orchestrator.attr("add_input")(**kwargs); }

  void prepare(const py::list& entries);
  void add_entry(py::handle entry);
  void add_json_options(py::handle resolved, py::dict& options);
  void add_tidy_node(py::handle stem, py::handle resolved);
};

py::dict input_kwargs(py::handle id, py::handle location, py::handle format, py::handle label, bool visible) {
  py::dict kw;
  kw["id"] = id;
  kw["location"] = location;
  kw["format"] = format;
  // A None label is left out of the call altogether instead of being passed on.
  if (!label.is_none()) kw["label"] = label;
  kw["visibility"] = py::bool_(visible);
  return kw;
}

void merge(py::dict& into, const py::dict& options) {
  // Keys present in both take the value from `options`; `into` is changed in place.
  for (auto item : options) into[item.first] = item.second;
}

// The per-call state the entries are checked against.
void Build::prepare(const py::list& entries) {
  // Must run after build() has called reset_spec on a fresh build, so that the names collected are
  // those of the specification being edited.
  for (py::handle input : orchestrator.attr("spec").attr("inputs")) {
    py::object location = input.attr("location");
    if (!location.is_none() && tv::truthy(location)) existing_basenames.add(base_name(tv::to_str(location)));
  }

  py::list stems;
  for (py::handle entry : entries) {
    if (entry.is_none()) continue;
    py::str given = tv::to_str(entry);
    if (!tv::truthy(given)) continue;
    if (is_workbook_suffix(lower_suffix(given))) stems.append(py::str("- ") + stem_of(given));
  }
  // For a.xlsx and b.xls the context is "- a", a line feed and "- b". A single workbook has no
  // siblings to tell about and leaves it empty.
  if (py::len(stems) >= 2) file_context = py::str("\n").attr("join")(stems);

  for (auto item : temporal_info) {
    py::handle group = item.second;
    if (!tv::truthy(group) || !group.attr("__contains__")("all_paths").cast<bool>()) continue;
    py::str key = tv::to_str(item.first);
    for (py::handle p : group[py::str("all_paths")]) {
      py::str path = tv::to_str(p);
      // The primary is recognised by its text, so the key must be spelled as in all_paths, or the
      // primary would count as its own companion. Example: key /d/t0.csv with paths /d/t0.csv and
      // /d/t1.csv adds just t1.csv.
      if (!path.equal(key)) companions.add(base_name(path));
    }
  }

  // Kept in resolved form because copy_target compares paths below it with resolved entries.
  inputs_dir = tv::own_attr("safe_path")(orchestrator.attr("_inputs_dir"));
}

void Build::add_json_options(py::handle resolved, py::dict& options) {
  // A failure is logged and the input is still declared by add_entry, with whatever options were
  // set before the error.
  try {
    py::object analyse_json = tv::sibling("tarvello.library").attr("analyse_json");
    py::object text = tv::own_attr("Path")(resolved).attr("read_text")(py::arg("encoding") = "utf-8");
    py::object analysis = analyse_json(json_module.attr("loads")(text));
    py::object pattern = analysis["pattern"];
    if (tv::truthy(pattern)) options["json_pattern"] = pattern;
    py::object root_key = analysis["root_key"];
    if (tv::truthy(root_key)) options["root_key"] = root_key;
    py::object columns = analysis["columns"];
    // The column names become one text: a and b give "a,b".
    if (tv::truthy(columns)) options["json_columns"] = py::str(",").attr("join")(columns);
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    log_text(kError, py::str("build_tarvello_inputs: JSON characterization failed: ") + tv::to_str(e.value()));
  }
}

void Build::add_tidy_node(py::handle stem, py::handle resolved) {
  try {
    py::module_ parser = tv::sibling("tarvello.parser");
    py::object InputPortSpec = parser.attr("InputPortSpec");
    py::object OutputPortSpec = parser.attr("OutputPortSpec");
    py::str node_id = get_id(stem, "_node");
    // Drawn from the specification, both draws would give the same number
    // before the node is added; the port takes the one above the node.
    py::str out_id = drawn_from_spec ? tv::to_str(py::int_(node_id) + py::int_(1)) : get_id(stem, "_out");
    py::list in_ports;
    in_ports.append(InputPortSpec(py::arg("name") = "path_excel", py::arg("value") = tv::to_str(resolved)));
    in_ports.append(InputPortSpec(py::arg("name") = "file_context", py::arg("value") = file_context));
    py::list out_ports;
    out_ports.append(OutputPortSpec(py::arg("id") = out_id, py::arg("name") = "result", py::arg("label") = "",
                                    py::arg("type") = "DICT", py::arg("visibility") = true));
    orchestrator.attr("add_node")(py::arg("id") = node_id, py::arg("type") = "tidy_excel_data",
                                  py::arg("input_ports") = in_ports, py::arg("output_ports") = out_ports,
                                  py::arg("label") = py::str("Excel Tidy Data ") + tv::to_str(stem));
  } catch (py::error_already_set& e) {
    // An ordinary failure costs just the node: add_entry has already added the workbook's input,
    // which stays. An interrupt still ends the build.
    if (!is_ordinary(e)) throw;
    log_text(kError, py::str("build_tarvello_inputs: tidy_excel_data node failed: ") + tv::to_str(e.value()));
  }
}

void Build::add_entry(py::handle entry) {
  py::str given = tv::to_str(entry);
  std::string loop;
  py::object resolved = resolved_or_loop(given, loop);
  if (resolved.is_none()) {
    // One such entry never sinks the build.
    skip_with_warning(given, loop.c_str());
    return;
  }
  // Taken from the path as given, so a symbolic link is known by its own name here, while the
  // suffix and, for most formats, the stem come from the resolved path.
  py::object name = base_name(given);

  if (existing_basenames.contains(name)) {
    log_text(kInfo, py::str("build_tarvello_inputs: '{}' already in tarvello, skipping").format(name));
    return;
  }
  if (companions.contains(name)) {
    // Recorded so that a second mention is caught by the check above. If the primary comes first
    // in the list, it records the whole group and its companions stop at that check instead.
    existing_basenames.add(name);
    return;
  }
  // Checked before anything is added or opened: one such entry never sinks
  // the build, nor hangs it.
  if (unstorable(given) || unstorable(tv::to_str(resolved))) {
    skip_with_warning(given, "its name holds undecodable bytes or control characters");
    return;
  }
  if (is_special_file(given)) {
    skip_with_warning(given, "not a regular file or a folder");
    return;
  }
  if (tv::truthy(os_path.attr("isdir")(given))) {
    // A folder of DICOM slices, named by its last real component.
    add_input(input_kwargs(get_id(name), tv::to_str(resolved), py::str("DICOM"), py::none(), true));
    existing_basenames.add(name);
    return;
  }

  py::dict temporal;
  py::object group_location = py::none();
  // The lookup uses the path text exactly as given; a different spelling of the same file finds no
  // group, and the file is then handled alone.
  py::object group = temporal_info.attr("get")(given);
  if (tv::truthy(group)) {
    py::object all_paths = group[py::str("all_paths")];
    py::list names;
    for (py::handle p : all_paths) names.append(base_name(tv::to_str(p)));
    py::str joined = py::str("|").attr("join")(names);
    if (unstorable(joined)) {
      skip_with_warning(given, "a file of its group has undecodable bytes or control characters in its name");
      return;
    }
    // Base names joined by a bar, in the order of all_paths: "t0.csv|t1.csv".
    temporal["temporalFiles"] = joined;
    temporal["collectionTimeMode"] = group.attr("get")("time_mode", "index");
    py::object delta = group.attr("get")("time_delta");
    if (tv::truthy(delta)) temporal["collectionTimeDelta"] = delta;
    // The input will point at the first path of the group, which need not be the primary file
    // being handled.
    py::object first = resolved_or_loop(tv::to_str(all_paths[py::int_(0)]), loop);
    if (first.is_none()) {
      skip_with_warning(given, ("the first file of its group: " + loop).c_str());
      return;
    }
    group_location = tv::to_str(first);
    // The earlier check covered base names alone; this one also covers the folders of the resolved
    // path.
    if (unstorable(group_location)) {
      skip_with_warning(given, "the first file of its group has undecodable bytes or control characters in its name");
      return;
    }
    // Done after the group's last check, so a refused group marks none of its names as declared.
    for (py::handle n : names) existing_basenames.add(n);
  }
  const bool grouped = !group_location.is_none() && tv::truthy(group_location);

  // Read from the resolved path: a link named latest that leads to Run.CSV gives ".csv" here and
  // "CSV" as the format.
  py::object ext = os_path.attr("splitext")(tv::to_str(resolved))[py::int_(1)].attr("lower")();
  py::object format = ext.attr("lstrip")(".").attr("upper")();
  py::dict options;
  py::object location = py::none();
  py::object label = py::none();

  if (is_one_of(ext, {".csv"})) {
    // For a grouped file no cut copy is kept: the removed preamble comes back as a skipLines
    // count, because the input must keep pointing into the group's own folder.
    CsvCharacterization c = characterize_on_copy(characterize_csv, resolved, inputs_dir, grouped);
    log_text(kInfo, py::str("build_tarvello_inputs: CSV characterization \"{}\": {}").format(name, c.result));
    if (tv::truthy(c.result)) {
      for (const char* key : {"header", "fieldSeparator", "skipLines"}) options[key] = tv::to_str(c.result[key]);
      // A file that is not UTF-8 is read in the encoding found for it.
      py::object encoding = c.result.attr("get")("encoding");
      if (!encoding.is_none()) options["encoding"] = tv::to_str(encoding);
    } else {
      // Plain defaults for an empty result: a header row, comma as separator, nothing skipped.
      options["header"] = "True";
      options["fieldSeparator"] = ",";
      options["skipLines"] = "0";
    }
    if (!c.location.is_none()) {
      // The cut copy keeps the label the user's file would give.
      location = c.location;
      label = stem_of(resolved);
    }
  } else if (is_one_of(ext, {".json"})) {
    format = py::str("JSON");
    add_json_options(resolved, options);
  } else if (is_workbook_suffix(ext)) {
    py::object stem = stem_of(given);
    // The four workbook suffixes are all declared as XLSX, and the input is hidden.
    py::dict kw = input_kwargs(get_id(stem), tv::to_str(resolved), py::str("XLSX"), py::none(), false);
    merge(kw, temporal);
    // The input goes in before the node is built, so that identifiers drawn from the specification
    // for the node already take this input into account.
    add_input(kw);
    add_tidy_node(stem, resolved);
    existing_basenames.add(name);
    return;
  }

  // Leaves before an identifier is taken, so such a file does not shift the numbers of later
  // entries.
  if (is_one_of(format, {"ZRAW", "DCM"})) return;  // read through their header files
  py::str id = get_id(stem_of(resolved));
  // The group's first file replaces the location, and the label keeps the stem of the file that
  // was listed.
  if (grouped) {
    label = stem_of(resolved);
    location = group_location;
  } else if (location.is_none()) {
    location = tv::to_str(resolved);
  }
  py::dict kw = input_kwargs(id, location, format, label, !is_one_of(format, {"JSON"}));
  merge(kw, options);
  merge(kw, temporal);
  add_input(kw);
  existing_basenames.add(name);
}

// Arguments checked before anything changes.
py::list checked_paths(py::handle file_paths) {
  // A text is itself a sequence: without this check "a.csv" would become five entries of one
  // character each.
  if (PyUnicode_Check(file_paths.ptr()) || PyBytes_Check(file_paths.ptr())) {
    tv::type_error("file_paths must be a list of paths, not a single path");
  }
  // Makes a new list, which also lets a generator be passed: the entries are walked twice, by
  // prepare and by the loop in build().
  PyObject* list = PySequence_List(file_paths.ptr());
  if (list == nullptr) {
    PyErr_Clear();
    tv::type_error("file_paths must be a list of paths");
  }
  return py::reinterpret_steal<py::list>(list);
}

py::dict checked_temporal(py::handle temporal_info) {
  if (temporal_info.is_none() || !tv::truthy(temporal_info)) return py::dict();
  if (!py::isinstance(temporal_info, abc_module.attr("Mapping"))) {
    tv::type_error("temporal_info must be a mapping from primary file paths to group maps");
  }
  // A shallow copy: the call has its own outer dict, but the group maps are still the caller's.
  return tv::builtins.attr("dict")(temporal_info);
}

bool extends(py::handle existing_xml) {
  if (existing_xml.is_none() || !tv::truthy(existing_xml)) return false;
  if (!PyUnicode_Check(existing_xml.ptr()) &&
      !py::isinstance(existing_xml, py::module_::import("os").attr("PathLike"))) {
    tv::type_error("existing_xml must be a path to a specification file");
  }
  // A path that names no file is not an error; it gives a fresh build.
  return tv::truthy(os_path.attr("isfile")(existing_xml));
}

void build(py::handle workspace_path, py::handle file_paths, py::handle existing_xml, py::handle temporal_info) {
  Build b;
  // The argument checks come before the lock and the orchestrator, so a wrong argument leaves the
  // workspace untouched.
  py::list entries = checked_paths(file_paths);
  b.temporal_info = checked_temporal(temporal_info);
  const bool extension = extends(existing_xml);
  // Follows from a path being named, not from the file existing: with a missing file the build is
  // fresh, yet identifiers still come from give_id.
  b.drawn_from_spec = tv::truthy(existing_xml);

  py::object Tarvello = tv::sibling("tarvello.tarvello").attr("Tarvello");
  b.characterize_csv = tv::sibling("tarvello.loaders").attr("characterize_csv");
  py::object spec_path = workspace_file(workspace_path, "tarvello.xml");
  // One process at a time regenerates the workspace (the hold nests).
  tv::WorkspaceLock held(workspace_path, tv::sibling("tarvello.tarvello").attr("WORKSPACE_LOCK_TIMEOUT"), true);

  // Opened after the lock is taken, and the lock lasts until this function returns, so loading,
  // editing and saving form one turn.
  b.orchestrator = extension ? Tarvello(py::arg("xml_spec") = existing_xml, py::arg("workspace_path") = workspace_path)
                             : Tarvello(py::arg("workspace_path") = workspace_path);
  // Saves, reloads and closes the orchestrator. An error thrown by the edits skips the save, still
  // closes it and then reaches the caller.
  edit_and_save(
      b.orchestrator,
      [&]() -> bool {
        if (!extension) b.orchestrator.attr("reset_spec")();
        // Sees the complete list before the first entry is added, so a companion is recognised
        // even when it is listed ahead of its primary.
        b.prepare(entries);
        for (py::handle entry : entries) {
          if (!entry.is_none()) b.add_entry(entry);
        }
        return true;  // saved even when nothing was added
      },
      spec_path);
}

}  // namespace

void bind_build(py::module_& m) {
  tv::def(
      m, "build_tarvello_inputs",
      tv::Signature({tv::arg("workspace_path").ann("str"), tv::arg("file_paths").ann("List[str]"),
                     tv::arg("existing_xml").ann("Optional[str]").none(),
                     tv::arg("temporal_info").ann("Optional[Dict[str, Dict[str, Any]]]").none()},
                    "None"),
      [](tv::Args& a) -> py::object {
        build(a[0], a[1], a[2], a[3]);
        return py::none();
      },
      "Declare the given files and folders as the inputs of the workspace's specification\n"
      "and save it as <workspace>/tarvello.xml.\n\n"
      "A fresh build replaces the workspace's specification and identifies inputs by their\n"
      "file stems; with `existing_xml` naming a specification file, that specification is\n"
      "extended and new identifiers follow the largest one in use.  Workbooks become hidden\n"
      "inputs with an Excel tidying node each; `temporal_info` maps a primary file to its\n"
      "time-partitioned group ({'all_paths': [...], 'time_mode': ..., 'time_delta': ...}).");
}

}  // namespace specforge
