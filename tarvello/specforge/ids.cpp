// Stable identifiers: a short number drawn from a file's stem, so that a
// rebuild from the same files gives the same identifiers.
#include "kernels/crc32.hpp"
#include "specforge.hpp"

namespace specforge {

py::str stable_input_id(py::handle stem) {
  // A name read from an undecodable file name carries its bytes as
  // surrogate escapes; those bytes are its UTF-8 form.
  py::bytes raw = tv::to_str(stem).attr("encode")("utf-8", "surrogateescape");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw py::error_already_set();
  const uint32_t crc = kern::crc32(reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(size));
  return tv::text(std::to_string(1000 + crc % 9000));
}

void bind_ids(py::module_& m) {
  tv::def(
      m, "_stable_input_id", tv::Signature({tv::arg("stem").ann("str")}, "str"),
      [](tv::Args& a) -> py::object { return stable_input_id(a[0]); },
      "The identifier of a stem: 1000 + CRC-32 of its UTF-8 bytes mod 9000, as text.");
}

}  // namespace specforge
