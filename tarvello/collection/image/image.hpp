// Internal interface of tarvello.collection.image.
#pragma once
#include <tv/tv.hpp>

namespace image {
namespace py = pybind11;

// Enters the optional-dependency guard around `from PIL import Image`.  The
// image operations use no imported name, so a guard that swallows a missing
// Pillow lets them go on.
void import_pillow();

void bind_pixels(py::module_& m);    // image_to_dataframe, extract_channel
void bind_metadata(py::module_& m);  // image_metadata

}  // namespace image
