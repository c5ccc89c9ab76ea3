// fetch_inputs: every specification input given by URL, downloaded into the
// workspace and pointed at its file.
#include "fetcher.hpp"

namespace fetcher {

namespace {

// The file the input points to now, resolved; None when it has none.
py::object own_file(py::handle record) {
  try {
    py::object location = record.attr("location");
    if (location.is_none() || !tv::truthy(location)) return py::none();
    return tv::own_attr("safe_path")(location);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

py::object fetch_inputs(py::handle inputs, py::handle workspace_path) {
  long count = 0;
  for (py::handle record : py::iter(inputs)) {
    py::object url = record.attr("url");
    if (!tv::truthy(url)) continue;
    try {
      // A refresh may replace the input's own earlier file; any other file
      // already there (the saved specification, another input's download)
      // stays, and the download takes a free name beside it.
      Placement placement;
      placement.replace_any = false;
      placement.own = own_file(record);
      py::tuple saved = download(url, workspace_path, py::none(), py::make_tuple(30, 120), placement);
      py::object dest_path = saved[0], fmt = saved[1];
      record.attr("location") = tv::to_str(dest_path);
      py::object current = record.attr("format");
      if (!tv::truthy(current) || current.equal(py::str("CSV"))) record.attr("format") = fmt;
      ++count;
      log().info("Fetched URL input '{}': {} -> {}", tv::str(record.attr("label")), redacted(url), tv::str(dest_path));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // interruption and exit pass through
      log().error("Failed to fetch URL input '{}' ({}): {}", tv::str(record.attr("label")), redacted(url),
                  redacted(e.value()));
    }
  }
  return py::int_(count);
}

}  // namespace

void bind_inputs(py::module_& m) {
  tv::def(
      m, "fetch_inputs",
      tv::Signature({tv::arg("inputs").ann("List[InputSpec]"), tv::arg("workspace_path").ann("Union[str, Path]")},
                    "int"),
      [](tv::Args& a) -> py::object { return fetch_inputs(a[0], a[1]); },
      "Download every input that names a URL into the workspace, point its\n"
      "location at the file and return how many were fetched.");
}

}  // namespace fetcher
