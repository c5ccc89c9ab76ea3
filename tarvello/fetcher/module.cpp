// tarvello.fetcher: download of pipeline inputs given by URL into the
// workspace.
#include "fetcher.hpp"

namespace py = pybind11;

PYBIND11_MODULE(fetcher, m) {
  tv::init_shared(m);
  m.doc() = "Streamed download of URL inputs into the workspace.";

  // Names bound at load; the operations look them up here at every call.
  m.attr("Path") = py::module_::import("pathlib").attr("Path");
  py::module_ parse = py::module_::import("urllib.parse");
  m.attr("unquote") = parse.attr("unquote");
  m.attr("urlparse") = parse.attr("urlparse");
  m.attr("requests") = py::module_::import("requests");
  py::module_ security = tv::sibling("tarvello.security");
  m.attr("safe_path") = security.attr("safe_path");
  m.attr("sanitize_filename") = security.attr("sanitize_filename");

  m.attr("logger") = fetcher::log().get();
  m.attr("MAX_DOWNLOAD_SIZE") = 500 * 1048576;  // bytes
  m.attr("DOWNLOAD_DEADLINE") = 600;            // seconds for a whole download
  py::dict types;
  types["text/csv"] = ".csv";
  types["application/csv"] = ".csv";
  types["application/json"] = ".json";
  types["application/geo+json"] = ".json";
  types["application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"] = ".xlsx";
  types["application/vnd.ms-excel"] = ".xls";
  types["text/plain"] = ".csv";
  m.attr("_CONTENT_TYPE_MAP") = types;

  fetcher::bind_names(m);     // _infer_extension, _filename_from_content_disposition, _filename_from_url
  fetcher::bind_download(m);  // fetch_url
  fetcher::bind_inputs(m);    // fetch_inputs
}
