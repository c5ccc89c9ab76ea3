#include "tv/logging.hpp"

namespace tv {

py::object Logger::get() const {
  if (logger_ == nullptr) {
    py::object lg = py::module_::import("logging").attr("getLogger")(name_);
    logger_ = lg.release().ptr();
  }
  return py::reinterpret_borrow<py::object>(logger_);
}

bool Logger::enabled(int level) const { return get().attr("isEnabledFor")(level).cast<bool>(); }

void Logger::log(int level, const std::string& message) const {
  // "%s" keeps a message that contains '%' from being treated as a format.
  get().attr("log")(level, "%s", message);
}

}  // namespace tv
