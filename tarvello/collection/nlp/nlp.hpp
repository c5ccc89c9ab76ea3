// Internal interface of tarvello.collection.nlp.
#pragma once
#include <tv/tv.hpp>

#include "kernels/labels.hpp"

namespace nlp {
namespace py = pybind11;

// A label column as one UTF-8 buffer: every cell in its text form (str()),
// missing cells flagged.  Owns the buffers the view points into.
struct TextBuffer {
  py::object owner;              // the Arrow array holding offsets and bytes
  std::vector<uint8_t> missing;  // 1 for a missing cell
  kern::TextColumn view;
};
TextBuffer text_buffer(py::handle series);

void bind_binarize(py::module_& m);  // nlp_binarize_labels_auto, nlp_binarize_labels_hinted

}  // namespace nlp
