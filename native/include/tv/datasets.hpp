// Pieces shared by the Kedro dataset classes the package makes (EDF, JSON).
#pragma once
#include <initializer_list>
#include <utility>

#include "tv/function.hpp"

namespace tv {

// A method of a dataset class: Kedro's load and save wrappers copy the
// wrapped function's annotations, so the method carries them as a mapping
// of parameter name to annotation text ("return" for the result).
py::object dataset_method(const char* owner, const char* name, Signature sig, Impl impl, const char* doc,
                          std::initializer_list<std::pair<const char*, const char*>> annotations);

// `_describe` of a dataset over one file: {"filepath": str(self._filepath)}.
py::object describe_filepath(Args& a);

}  // namespace tv
