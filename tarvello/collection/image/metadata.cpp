// image_metadata: the one-row description of an image.
#include <tv/optional_dep.hpp>

#include "image.hpp"

namespace image {

namespace {}

void import_pillow() {
  // The imported object is dropped; the call matters only for the import itself and for how the
  // guard treats its failure.
  tv::with_optional_dep([] { tv::from_import("PIL", "Image"); });
}

void bind_metadata(py::module_& m) {
  tv::def(
      m, "image_metadata", tv::Signature({tv::arg("image").ann("Image.Image")}, "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        import_pillow();
        py::object img = a["image"];
        // width, height = image.size
        std::vector<py::object> size;
        // Unpacks as Python would, from whatever iterable `size` is; stopping at the third item
        // keeps a long or endless one from being read through.
        for (auto item : py::iter(img.attr("size"))) {
          size.push_back(py::reinterpret_borrow<py::object>(item));
          if (size.size() > 2) tv::value_error("too many values to unpack (expected 2)");
        }
        if (size.size() < 2) {
          tv::value_error(tv::format("not enough values to unpack (expected 2, got {})", size.size()));
        }
        py::ssize_t channels = py::len(img.attr("getbands")());
        py::object format = img.attr("format");
        // Pillow leaves the format None on images it did not read from a file, such as the results
        // of operations.
        if (!tv::truthy(format)) format = py::str("UNKNOWN");
        py::object mode = img.attr("mode");
        // The insertion order of these keys becomes the column order of the table.
        py::dict row;
        row["width"] = size[0];
        row["height"] = size[1];
        row["channels"] = py::int_(channels);
        row["format"] = format;
        row["mode"] = mode;
        py::list rows;
        rows.append(row);
        return tv::pandas.attr("DataFrame")(rows);
      },
      "One-row table of the image's width, height, band count, file format and mode.");
}

}  // namespace image
