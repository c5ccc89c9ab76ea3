// Internal interface of tarvello.fetcher.
#pragma once
#include <tv/tv.hpp>

#include <string>

namespace fetcher {
namespace py = pybind11;

// The fetcher's logger, "tarvello.fetcher".
const tv::Logger& log();

// Text for a log line: addresses without credentials and query values.
std::string redacted(py::handle text);

// Name helpers (the private functions of the module).
py::object infer_extension(py::handle content_type);
py::object filename_from_content_disposition(py::handle header);
py::object filename_from_url(py::handle url);

// Where a finished download may go.
struct Placement {
  // true: the chosen name is used and a file there is replaced.  false: a
  // file there is replaced only when it is `own`; any other taken name moves
  // the download to the first free "<stem>_<n><suffix>".
  bool replace_any = true;
  py::object own = py::none();  // resolved path or None
};

// One streamed download into dest_dir; returns (path, format word).
py::tuple download(py::handle url, py::handle dest_dir, py::handle filename, py::handle timeout,
                   const Placement& placement);

void bind_names(py::module_& m);     // _infer_extension, _filename_from_*
void bind_download(py::module_& m);  // fetch_url
void bind_inputs(py::module_& m);    // fetch_inputs

}  // namespace fetcher
