/*
 * Builds native methods whose __annotations__ come from an explicit list of name and text pairs
 * instead of the signature, and supplies one implementation that reports self._filepath as text
 * under "filepath".
 */
#include "tv/datasets.hpp"

#include "tv/convert.hpp"

namespace tv {

py::object dataset_method(const char* owner, const char* name, Signature sig, Impl impl, const char* doc,
                          std::initializer_list<std::pair<const char*, const char*>> annotations) {
  py::object fn = method(owner, name, std::move(sig), std::move(impl), doc);
  py::dict anns;
  for (const auto& [param, text] : annotations) anns[param] = text;
  py::setattr(fn, "__annotations__", anns);
  return fn;
}

py::object describe_filepath(Args& a) {
  py::dict out;
  out["filepath"] = to_str(a["self"].attr("_filepath"));
  return out;
}

}  // namespace tv
