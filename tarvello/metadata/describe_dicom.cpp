// DICOM volumes described from the header of one file: a voxel table whose
// depth is the number of ".dcm" slices beside it (or its frame count).
#include "kernels/describe_dicom_files.hpp"
#include "store_common.hpp"

namespace metadata::store {

namespace {

// Builds a five-field voxel table from the attributes of one DICOM header, without loading pixels.
// describe_dicom starts from a default geometry of 256 x 256 x 1 at 16 bits and overwrites it step
// by step, so an error that ordinary() accepts leaves whatever was set before it. The depth comes
// first from a directory listing, and the finished numbers go to voxel_table, which knows nothing
// of DICOM and also serves the MetaImage describer.
tv::LazyModule pathlib("pathlib");

// The ".dcm" entries of a folder; an OSError when it cannot be listed.
std::vector<std::string> dicom_names(py::handle folder) {
  const std::string dir = tv::fs_bytes(py::str(folder));
  std::vector<std::string> names;
  int err = 0;
  bool ok;
  {
    // The listing works on C++ values alone, so other Python threads may run meanwhile; the lock
    // is held again before the error is raised, since that needs Python objects.
    py::gil_scoped_release unlocked;
    ok = kern::dicom_names(dir, names, err);
  }
  if (!ok) tv::raise_os_error(err, py::str(folder));
  return names;
}

py::object describe_dicom(tv::Args& a) {
  py::object path = pathlib.attr("Path")(a[0]);
  py::object w = py::int_(256), h = py::int_(256), d = py::int_(1), bits = py::int_(16);
  try {
    py::object pydicom = py::module_::import("pydicom");
    py::object file = py::none();
    if (tv::truthy(path.attr("is_dir")())) {
      std::vector<std::string> names = dicom_names(path);
      d = py::int_(std::max<size_t>(names.size(), 1));
      if (!names.empty()) file = path.attr("joinpath")(tv::fs_name(names.front()));
    } else {
      std::vector<std::string> siblings = dicom_names(path.attr("parent"));
      // The file counts itself when its own name is listed; the floor of 1 covers a folder where
      // nothing is listed.
      d = py::int_(std::max<size_t>(siblings.size(), 1));
      file = path;
    }
    if (!file.is_none()) {
      py::object ds = pydicom.attr("dcmread")(py::str(file), py::arg("stop_before_pixels") = true);
      w = tv::int_of(py::getattr(ds, "Columns", py::int_(256)));
      h = tv::int_of(py::getattr(ds, "Rows", py::int_(256)));
      bits = tv::int_of(py::getattr(ds, "BitsStored", py::int_(16)));
      // The header's frame count is asked for only when the listing gave 1: a lone file with
      // NumberOfFrames 40 gets depth 40, while a folder of 120 slices stays at 120.
      if (d.equal(py::int_(1))) d = tv::int_of(py::getattr(ds, "NumberOfFrames", py::int_(1)));
    }
  } catch (py::error_already_set& e) {
    if (!ordinary(e)) throw;
  }
  // 12 stored bits give (1 << 12) - 1 = 4095, computed on Python integers, so the shift cannot
  // overflow.
  py::object color_max = (py::int_(1) << bits) - py::int_(1);
  return voxel_table(w, h, d, tv::float_of(color_max));
}

}  // namespace

py::list voxel_table(py::object w, py::object h, py::object d, py::object color_max) {
  py::object field = tv::own_attr("FieldMetadata");
  py::object total = w * h * d;
  py::object colours = tv::int_of(color_max) + py::int_(1);
  // A volume cannot hold more distinct values than voxels: 512 x 512 x 1 at 12 bits keeps 4096,
  // while 10 x 10 x 1 is cut to 100.
  if (total < colours) colours = total;
  auto make = [&](const char* id, const char* name, const char* type, py::object lo, py::object hi, const char* units,
                  py::object distinct) {
    return field(py::arg("id") = id, py::arg("name") = name, py::arg("data_type") = type, py::arg("min_value") = lo,
                 py::arg("max_value") = hi, py::arg("units") = units, py::arg("distinct_count") = distinct);
  };
  py::list out;
  out.append(make("1", "ID", "INTEGER", py::int_(1), total, "UNITLESS", total));
  out.append(make("2", "position_x", "FLOAT", py::float_(0.0), tv::float_of(w), "mm", w));
  out.append(make("3", "position_y", "FLOAT", py::float_(0.0), tv::float_of(h), "mm", h));
  out.append(make("4", "position_z", "FLOAT", py::float_(0.0), tv::float_of(d), "mm", d));
  out.append(make("5", "color_value", "FLOAT", py::float_(0.0), color_max, "UNITLESS", colours));
  return out;
}

py::object dicom_describer() {
  return tv::function("tarvello.metadata", "Metadata._describe_dicom",
                      tv::Signature({tv::arg("dicom_path").ann("Union[str, Path]")}, "List[FieldMetadata]"),
                      describe_dicom,
                      "Describe a DICOM file, or a folder of slices, as a voxel table from one header.");
}

}  // namespace metadata::store
