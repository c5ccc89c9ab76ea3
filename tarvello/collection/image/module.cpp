// tarvello.collection.image: images as pixel tables, single channels and
// metadata rows.
#include "image.hpp"

#include <tv/annotations.hpp>

namespace py = pybind11;

PYBIND11_MODULE(image, m) {
  tv::init_shared(m);
  m.doc() = "Images as pixel tables: the whole image, one channel, or its metadata.";
  // Names the module binds at load; Pillow is imported only by the operations.
  m.attr("pd") = tv::pandas.get();
  m.attr("np") = tv::numpy.get();
  py::module_ typing = py::module_::import("typing");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("TYPE_CHECKING") = typing.attr("TYPE_CHECKING");
  // "Image.Image" resolves through a stand-in that imports PIL.Image at its
  // first look-up; the module binds no `Image`.
  tv::annotation_names(m, {{"Image", tv::lazy_module("PIL.Image")}});

  image::bind_pixels(m);    // image_to_dataframe, extract_channel
  image::bind_metadata(m);  // image_metadata
}
