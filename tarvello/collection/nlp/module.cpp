// tarvello.collection.nlp: binarization of free-text label lists, by lemmas
// or by hints given by the caller.
#include "nlp.hpp"

namespace py = pybind11;

PYBIND11_MODULE(nlp, m) {
  tv::init_shared(m);
  m.doc() = "Binarization of free-text label lists into long indicator tables.";
  // Names the module binds at load; the text libraries are imported by the operations.
  m.attr("pd") = tv::pandas.get();
  m.attr("re") = py::module_::import("re");
  m.attr("Counter") = py::module_::import("collections").attr("Counter");
  m.attr("List") = py::module_::import("typing").attr("List");

  nlp::bind_binarize(m);  // nlp_binarize_labels_auto, nlp_binarize_labels_hinted
}
