// MetaImage volumes described from the key/value lines of their text header;
// the raw data file is never opened.
#include "kernels/describe_mhd_header.hpp"
#include "store_common.hpp"

namespace metadata::store {

namespace {

// Reads a MetaImage text header and reduces it to three sizes and one upper value limit, which
// voxel_table turns into fields. describe_mhd begins with a 1 x 1 x 1 volume of MET_UCHAR and
// replaces each part as its entry is met, so a later entry of the same kind wins. After an
// ordinary error, the parts already replaced are kept.
py::dict element_max() {
  py::dict table;
  table["MET_UCHAR"] = py::int_(255);
  table["MET_CHAR"] = py::int_(127);
  table["MET_USHORT"] = py::int_(65535);
  table["MET_SHORT"] = py::int_(32767);
  // The LL suffix keeps the constant in 64 bits, as it does not fit a signed 32-bit integer.
  table["MET_UINT"] = py::int_(4294967295LL);
  table["MET_INT"] = py::int_(2147483647LL);
  table["MET_FLOAT"] = py::float_(1.0);
  table["MET_DOUBLE"] = py::float_(1.0);
  return table;
}

py::object header_text(py::handle path) {
  py::object f =
      tv::builtins.get().attr("open")(path, "r", py::arg("encoding") = "utf-8", py::arg("errors") = "ignore");
  try {
    py::object text = f.attr("read")();
    f.attr("close")();
    return text;
  } catch (py::error_already_set&) {
    // The block is left by the error: the file is closed on the way out.
    try {
      // An error from this second close is swallowed, so that the caller sees the one that ended
      // the read.
      f.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
}

py::object describe_mhd(tv::Args& a) {
  py::list dim_size;
  for (int k = 0; k < 3; ++k) dim_size.append(py::int_(1));
  py::object element_type = py::str("MET_UCHAR");
  py::dict table = element_max();
  py::object int_type = tv::builtins.attr("int");
  try {
    py::object text = header_text(safe_path(a[0]));
    for (const kern::MhdEntry& entry : kern::mhd_entries(tv::utf8(text))) {
      if (entry.dim_size) {
        py::list sizes;
        // Python's int() raises on a part that is not a whole number. The sizes gather in a
        // separate list, so dim_size is never left half filled; "512 512" ends as 512, 512, 1.
        for (const std::string& part : entry.parts) sizes.append(int_type(py::str(part)));
        while (py::len(sizes) < 3) sizes.append(py::int_(1));
        dim_size = sizes;
      } else {
        element_type = py::str(entry.value).attr("upper")();
      }
    }
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
  // An element type missing from the table is treated like an 8-bit one, with limit 255.
  py::object limit = table.attr("get")(element_type, py::int_(255));
  return voxel_table(dim_size[0], dim_size[1], dim_size[2], tv::float_of(limit));
}

}  // namespace

py::object mhd_describer() {
  return tv::function("tarvello.metadata", "Metadata._describe_mhd",
                      tv::Signature({tv::arg("mhd_path").ann("str")}, "List[FieldMetadata]"), describe_mhd,
                      "Describe a MetaImage volume as a voxel table from its header (\"DimSize\",\n"
                      "\"ElementType\").  A missing or unreadable header gives the default geometry.");
}

}  // namespace metadata::store
