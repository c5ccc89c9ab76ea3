// The label column as one UTF-8 buffer for the binarization passes.
#include "nlp.hpp"

namespace nlp {
using namespace pybind11::literals;

namespace {
tv::LazyModule pa("pyarrow");
}

TextBuffer text_buffer(py::handle series) {
  TextBuffer out;
  py::object isna = series.attr("isna")().attr("to_numpy")("dtype"_a = "bool");
  py::buffer_info mask = py::buffer(isna).request();
  const auto* flags = static_cast<const bool*>(mask.ptr);
  out.missing.assign(flags, flags + mask.size);
  // The text form of every cell, as the interpreter's str() gives it.
  py::object texts = series.attr("astype")(tv::builtins.attr("str"));
  py::object values = texts.attr("to_numpy")("dtype"_a = "object");
  out.owner = pa.attr("array")(values, "type"_a = pa.attr("large_string")(), "from_pandas"_a = true);
  py::list buffers = out.owner.attr("buffers")();
  auto address = [](py::handle buf) -> uintptr_t { return buf.is_none() ? 0 : buf.attr("address").cast<uintptr_t>(); };
  out.view.n = static_cast<int64_t>(out.missing.size());
  out.view.offsets = reinterpret_cast<const int64_t*>(address(buffers[1]));
  out.view.data = reinterpret_cast<const char*>(address(buffers[2]));
  out.view.missing = out.missing.data();
  static const int64_t empty_offsets[1] = {0};
  if (out.view.offsets == nullptr) out.view.offsets = empty_offsets;
  return out;
}

}  // namespace nlp
