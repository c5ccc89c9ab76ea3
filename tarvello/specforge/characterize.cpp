// CSV characterization on a copy: characterize_csv cuts a preamble out of
// the file it is given, and the builder never writes a user's file, so it
// characterizes a copy in the workspace's inputs directory and keeps that
// copy only when a preamble was cut.
#include "kernels/scratch.hpp"
#include "specforge.hpp"

namespace specforge {

namespace {

tv::LazyModule os_module("os");
tv::LazyModule os_path("os.path");

// Nothing to cut in a file that is missing, not a regular file or not
// readable: characterize_csv gives its default map for it.
bool copyable(py::handle resolved) {
  if (!tv::truthy(os_path.attr("isfile")(resolved))) return false;
  return tv::truthy(os_module.attr("access")(resolved, os_module.attr("R_OK")));
}

// Where a cut copy is kept: the file's own name, cleaned and confined to the
// inputs directory.  Should that be the user's file itself (a file given
// from the inputs directory), the copy takes "<stem>_<n><suffix>" instead.
py::object copy_target(py::handle inputs_dir, py::handle resolved) {
  py::object safe_path = tv::own_attr("safe_path");
  py::object name = tv::own_attr("sanitize_filename")(resolved.attr("name"));
  py::object target = safe_path(inputs_dir, name);
  if (!target.equal(resolved)) return target;
  py::object pure = tv::own_attr("Path")(name);
  for (int n = 1;; ++n) {
    py::object other = safe_path(inputs_dir, py::str("{}_{}{}").format(pure.attr("stem"), n, pure.attr("suffix")));
    if (!other.equal(resolved) && !tv::truthy(os_path.attr("lexists")(other))) return other;
  }
}

bool was_cut(py::handle result) {
  if (!PyDict_Check(result.ptr())) return false;
  return tv::truthy(py::reinterpret_borrow<py::dict>(result).attr("get")("modified"));
}

}  // namespace

CsvCharacterization characterize_on_copy(py::handle characterize_csv, py::handle resolved, py::handle inputs_dir,
                                         bool grouped) {
  CsvCharacterization out;
  if (!copyable(resolved)) {
    out.result = characterize_csv(resolved);
    return out;
  }
  inputs_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
  const std::string source = tv::fs_bytes(resolved);
  const std::string dir = tv::fs_bytes(inputs_dir);
  // The copy keeps the file's name: the characterization reads it too.
  const std::string name = tv::fs_bytes(resolved.attr("name"));
  kern::ScratchDir scratch;
  kern::OsError err;
  {
    py::gil_scoped_release unlocked;
    err = scratch.create(dir, ".characterize-");
  }
  if (err) tv::raise_os_error(err);
  const std::string copy = scratch.path() + "/" + name;
  {
    py::gil_scoped_release unlocked;
    err = kern::copy_file(source, copy);
  }
  if (err) tv::raise_os_error(err);

  py::object copy_path = tv::own_attr("Path")(tv::fs_name(copy));
  out.result = characterize_csv(copy_path);
  if (!was_cut(out.result)) return out;  // the copy goes with the scratch directory

  if (grouped) {
    // The group's companions are read beside the user's file: the lines the
    // cut removed are skipped by the reader instead.
    uint64_t before = 0, after = 0, lines = 0;
    {
      py::gil_scoped_release unlocked;
      err = kern::file_size(source, before);
      if (!err) err = kern::file_size(copy, after);
      if (!err) err = kern::count_line_ends(source, before > after ? before - after : 0, lines);
    }
    if (err) tv::raise_os_error(err);
    py::dict result = py::reinterpret_borrow<py::dict>(out.result).attr("copy")();
    result["skipLines"] = py::int_(lines);
    result["modified"] = false;
    out.result = result;
    return out;
  }

  py::object target = copy_target(inputs_dir, resolved);
  const std::string target_b = tv::fs_bytes(target);
  {
    py::gil_scoped_release unlocked;
    err = kern::move_replacing(copy, target_b);
  }
  if (err) tv::raise_os_error(err);
  out.location = tv::to_str(target);
  return out;
}

}  // namespace specforge
