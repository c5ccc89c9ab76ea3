// tarvello.collection.image: images as pixel tables, single channels and
// metadata rows.
#include "image.hpp"

namespace py = pybind11;

namespace {

// `Image`: a stand-in for the module PIL.Image that imports it at its first
// attribute look-up and answers from it.  The annotations name it
// ("Image.Image"), so typing.get_type_hints resolves them, while the module
// still loads without Pillow.
py::object lazy_pil_image() {
  py::object proxy = py::module_::import("types").attr("ModuleType")(
      "PIL.Image", "Pillow's PIL.Image, imported at the first attribute look-up.");
  proxy.attr("__getattr__") = tv::function(
      "tarvello.collection.image", "Image.__getattr__", tv::Signature({tv::arg("name").ann("str")}, "Any"),
      [](tv::Args& a) -> py::object { return py::module_::import("PIL.Image").attr(a[0]); },
      "The attribute of PIL.Image, imported on first use.");
  return proxy;
}

}  // namespace

PYBIND11_MODULE(image, m) {
  tv::init_shared(m);
  m.doc() = "Images as pixel tables: the whole image, one channel, or its metadata.";
  // Names the module binds at load; Pillow is imported only by the operations
  // and by the first look-up through `Image`.
  m.attr("pd") = tv::pandas.get();
  m.attr("np") = tv::numpy.get();
  py::module_ typing = py::module_::import("typing");
  m.attr("Optional") = typing.attr("Optional");
  m.attr("TYPE_CHECKING") = typing.attr("TYPE_CHECKING");
  m.attr("Image") = lazy_pil_image();

  image::bind_pixels(m);    // image_to_dataframe, extract_channel
  image::bind_metadata(m);  // image_metadata
}
