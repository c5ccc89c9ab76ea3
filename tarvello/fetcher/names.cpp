// File names and extensions of a download: from the Content-Disposition
// header, the URL path and the Content-Type header.
#include "fetcher.hpp"
#include "kernels/disposition.hpp"
#include "kernels/redact.hpp"

namespace fetcher {

// The logger is built at the first call, and each later call gets the same object.
const tv::Logger& log() {
  static const tv::Logger logger("tarvello.fetcher");
  return logger;
}

std::string redacted(py::handle text) { return kern::redact_urls(tv::str(text)); }

py::object infer_extension(py::handle content_type) {
  if (content_type.is_none() || !tv::truthy(content_type)) return tv::text(".csv");
  // "Text/CSV; charset=utf-8" becomes "text/csv" before the lookup, because the map's keys are
  // lower case and carry no parameters.
  py::object media = content_type.attr("split")(";")[py::int_(0)].attr("strip")().attr("lower")();
  return tv::own_attr("_CONTENT_TYPE_MAP").attr("get")(media, ".csv");
}

py::object filename_from_content_disposition(py::handle header) {
  if (header.is_none() || !tv::truthy(header)) return py::none();
  kern::DispositionName parsed = kern::parse_disposition(tv::utf8(header));
  py::object unquote = tv::own_attr("unquote");
  // The extended form names the file in its own charset and wins over the
  // plain parameter.
  if (parsed.extended) {
    try {
      static tv::LazyModule codecs("codecs");
      // Python's unquote returns text without a percent sign untouched and would not notice an
      // unknown charset there. The explicit lookup raises LookupError for it whatever the value
      // holds.
      codecs.attr("lookup")(*parsed.charset);
      py::object name =
          unquote(tv::text(*parsed.extended), py::arg("encoding") = *parsed.charset, py::arg("errors") = "replace");
      // A name that decodes to nothing falls through to the plain parameter.
      if (tv::truthy(name)) return name;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_LookupError)) throw;  // an unknown charset: use the plain name
    }
  }
  // The plain name is percent-decoded as well, with unquote's default encoding: a%20b.csv becomes
  // "a b.csv".
  if (parsed.plain) return unquote(tv::text(*parsed.plain));
  return py::none();
}

py::object filename_from_url(py::handle url) {
  py::object path = tv::own_attr("urlparse")(url).attr("path").attr("rstrip")("/");
  if (!tv::truthy(path)) return py::none();
  py::object name = tv::own_attr("Path")(path).attr("name");
  if (!tv::truthy(name.attr("__contains__")("."))) return py::none();
  return tv::own_attr("sanitize_filename")(name);
}

void bind_names(py::module_& m) {
  tv::def(
      m, "_infer_extension", tv::Signature({tv::arg("content_type").ann("Optional[str]")}, "str"),
      [](tv::Args& a) -> py::object { return infer_extension(a[0]); },
      "File extension for a Content-Type header ('.csv' when unknown or missing).");
  tv::def(
      m, "_filename_from_content_disposition", tv::Signature({tv::arg("header").ann("Optional[str]")}, "Optional[str]"),
      [](tv::Args& a) -> py::object { return filename_from_content_disposition(a[0]); },
      "File name announced by a Content-Disposition header, decoded but not cleaned.");
  tv::def(
      m, "_filename_from_url", tv::Signature({tv::arg("url").ann("str")}, "Optional[str]"),
      [](tv::Args& a) -> py::object { return filename_from_url(a[0]); },
      "Cleaned last segment of the URL path when it has an extension, else None.");
}

}  // namespace fetcher
