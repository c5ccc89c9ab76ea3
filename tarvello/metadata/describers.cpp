// The describers of JSON values and images, static methods of `Metadata`.
#include "metadata.hpp"

namespace metadata {

namespace {

// Produces field records for two kinds of input that have no columns of their own. JSON data goes
// through analyse_json, and each field found there becomes one record, with the overall layout
// repeated in its uniques text. An image is reduced to its size and pixel extremes, and
// image_fields turns these into two axis records and one value record. The two functions at the
// end wrap these helpers as static methods, so the first argument is the data itself and not an
// instance.
py::object describe_json_structure(py::handle data) {
  py::object analyse = tv::sibling("tarvello.library").attr("analyse_json");
  py::object analysis = analyse(data);
  py::object record = classes().FieldMetadata;
  py::list out;
  size_t i = 0;
  for (auto element : analysis[py::str("fields")]) {
    py::object pattern = tv::to_str(analysis[py::str("pattern")]);
    py::object layout;
    if (tv::truthy(analysis.attr("get")("root_key", py::none()))) {
      layout = py::str("pattern={}, root_key={}").format(pattern, tv::to_str(analysis[py::str("root_key")]));
    } else {
      layout = py::str("pattern={}").format(pattern);
    }
    py::dict kw;
    kw["id"] = tv::text(std::to_string(++i));
    kw["name"] = element[py::str("name")];
    kw["data_type"] = element[py::str("dtype")];
    kw["distinct_count"] = analysis.attr("get")("row_count", -1);
    kw["uniques"] = layout;
    out.append(record(**kw));
  }
  return out;
}

py::object image_fields(py::object x_max, py::object x_count, py::object y_max, py::object y_count, py::object lo,
                        py::object hi, py::object colors) {
  py::object record = classes().FieldMetadata;
  py::list out;
  auto add = [&](const char* id, const char* name, py::object min, py::object max, py::object count) {
    py::dict kw;
    kw["id"] = id;
    kw["name"] = name;
    kw["data_type"] = "FLOAT";
    kw["min_value"] = min;
    kw["max_value"] = max;
    kw["units"] = "UNITLESS";
    kw["distinct_count"] = count;
    out.append(record(**kw));
  };
  add("1", "position_x", py::float_(0.0), x_max, x_count);
  add("2", "position_y", py::float_(0.0), y_max, y_count);
  add("3", "color_value", lo, hi, colors);
  return out;
}

py::object describe_image(py::handle image) {
  // Fetched outside the try, so a failure to load numpy reaches the caller and is not hidden
  // behind the default description.
  py::module_ np = tv::numpy.get();
  try {
    py::object size = image.attr("size");
    // Anything iterable is accepted as a size; a plain number, such as the size of a numpy array,
    // raises a TypeError here and ends in the default below.
    py::tuple wh = py::tuple(tv::builtins.attr("tuple")(size));
    if (wh.size() != 2) tv::value_error("image size is not a pair");
    py::object width = wh[0], height = wh[1];
    py::object pixels = np.attr("array")(image);
    py::object low = pixels.attr("min")();
    py::object high = pixels.attr("max")();
    py::object lo = py::float_(low), hi = py::float_(high);
    py::object colors;
    std::string kind = tv::str(pixels.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u") {
      // Both ends become Python integers before the subtraction: 8-bit pixels from 0 to 255 give
      // 256, which would not fit their own type.
      colors = py::int_(high) - py::int_(low) + py::int_(1);  // unbounded, never wraps
    } else {
      // For other kinds the count is only the width of the range plus one, cut to an integer:
      // values from 0.0 to 1.0 give 2, however many different values lie between.
      colors = py::int_(high - low + py::int_(1));
    }
    return image_fields(py::float_(width), width, py::float_(height), height, lo, hi, colors);
  } catch (py::error_already_set& e) {
    // Errors outside Exception, such as KeyboardInterrupt, pass through.
    if (!e.matches(PyExc_Exception)) throw;
  }
  // The fallback is a single pixel with the 8-bit range 0 to 255; nothing measured before the
  // failure is mixed in.
  return image_fields(py::float_(1.0), py::int_(1), py::float_(1.0), py::int_(1), py::float_(0.0), py::float_(255.0),
                      py::int_(256));
}

}  // namespace

py::object describe_json_structure_method() {
  return tv::builtins.attr("staticmethod")(tv::function(
      "tarvello.metadata", "Metadata._describe_json_structure",
      tv::Signature({tv::arg("data").ann("Any")}, "List[FieldMetadata]"),
      [](tv::Args& a) -> py::object { return describe_json_structure(a[0]); },
      "One field record per field that the JSON structure analysis finds."));
}

py::object describe_image_method() {
  return tv::builtins.attr("staticmethod")(tv::function(
      "tarvello.metadata", "Metadata._describe_image",
      tv::Signature({tv::arg("image").ann("Any")}, "List[FieldMetadata]"),
      [](tv::Args& a) -> py::object { return describe_image(a[0]); },
      "The two pixel axes and the pixel value of an image."));
}

}  // namespace metadata
