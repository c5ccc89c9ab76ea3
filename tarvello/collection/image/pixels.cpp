// image_to_dataframe and extract_channel: images as long pixel tables.
#include <pybind11/numpy.h>

#include <climits>
#include <string_view>
#include <vector>

#include "image.hpp"
#include "kernels/pixels.hpp"

namespace image {
using namespace pybind11::literals;

namespace {

const char* const kColourNames[] = {"r", "g", "b", "a"};

// Images whose one band holds more than 8 bits, by mode: the sample kind
// and the numpy type of its samples in native byte order.
struct DeepMode {
  const char* mode;
  kern::Depth depth;
  const char* dtype;
};
const DeepMode kDeepModes[] = {{"I;16", kern::Depth::u16, "uint16"},  {"I;16L", kern::Depth::u16, "uint16"},
                               {"I;16B", kern::Depth::u16, "uint16"}, {"I;16N", kern::Depth::u16, "uint16"},
                               {"I", kern::Depth::i32, "int32"},      {"F", kern::Depth::f32, "float32"}};

const DeepMode* deep_mode(py::handle img) {
  py::object mode = tv::attr_or_none(img, "mode");
  if (!tv::is_text(mode)) return nullptr;
  const std::string name = tv::utf8(mode);
  for (const auto& d : kDeepModes)
    if (name == d.mode) return &d;
  return nullptr;
}

// A deep image scaled from its mode's range to 8 bits: grey (h x w), or
// opaque grey RGBA (h x w x 4) as an 8-bit grey image converts.  Converting
// it directly would clip every sample above 255.  None when its samples are
// not one plane (an object that only names such a mode).
py::object scaled_pixels(py::handle img, const DeepMode& deep, bool rgba) {
  py::object samples = tv::numpy.attr("ascontiguousarray")(tv::numpy.attr("asarray")(img), "dtype"_a = deep.dtype);
  py::buffer_info src = py::buffer(samples).request();
  if (src.ndim != 2) return py::none();
  const py::ssize_t h = src.shape[0], w = src.shape[1];
  std::vector<py::ssize_t> shape{h, w};
  if (rgba) shape.push_back(4);
  py::array_t<uint8_t> out(shape);
  uint8_t* o = out.mutable_data();
  {
    py::gil_scoped_release nogil;
    kern::deep_to_8bit(src.ptr, deep.depth, static_cast<int64_t>(h) * w, rgba ? 4 : 1, o);
  }
  return out;
}

// The converted image as a C-contiguous uint8 array (h x w for "L", h x w x 4
// for "RGBA").
py::object pixels_of(py::handle img, const char* mode) {
  if (const DeepMode* deep = deep_mode(img)) {
    py::object scaled = scaled_pixels(img, *deep, std::string_view(mode) == "RGBA");
    if (!scaled.is_none()) return scaled;
  }
  py::object converted = img.attr("convert")(mode);
  return tv::numpy.attr("ascontiguousarray")(tv::numpy.attr("asarray")(converted), "dtype"_a = "uint8");
}

// The grid step: `sample_step` when given, else the smallest step that keeps
// the sampled grid near the pixel budget.  Computed with the interpreter's
// own arithmetic, so odd budgets fail as they would in plain Python.
py::object grid_step(py::ssize_t h, py::ssize_t w, py::object max_pixels, py::object sample_step) {
  if (!sample_step.is_none()) return sample_step;
  py::int_ total(static_cast<long long>(h) * static_cast<long long>(w));
  const bool over = tv::compare(total, max_pixels, Py_GT);
  if (!over) return py::int_(1);
  py::object ratio = py::reinterpret_steal<py::object>(PyNumber_TrueDivide(total.ptr(), max_pixels.ptr()));
  if (!ratio) throw py::error_already_set();
  py::float_ half(0.5);
  py::object root = py::reinterpret_steal<py::object>(PyNumber_Power(ratio.ptr(), half.ptr(), Py_None));
  if (!root) throw py::error_already_set();
  py::object step = py::reinterpret_steal<py::object>(PyNumber_Long(root.ptr()));
  if (!step) throw py::error_already_set();
  py::int_ one(1);
  const bool bigger = tv::compare(step, one, Py_GT);
  return bigger ? step : py::object(one);
}

// A usable integer step (>= 1), or nothing when the step is of another kind.
std::optional<int64_t> integral_step(py::handle step, py::ssize_t h, py::ssize_t w) {
  PyObject* index = PyNumber_Index(step.ptr());
  if (index == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  if (overflow > 0) return std::max<int64_t>({h, w, 1});
  if (overflow < 0 || value < 1) return std::nullopt;
  return value;
}

py::object slice_of(py::object start, py::object stop, py::object step) {
  PyObject* s = PySlice_New(start.ptr(), stop.ptr(), step.ptr());
  if (s == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// The whole-array formulation, for steps that are not positive integers:
// numpy and the interpreter then raise (or answer) as they would.
py::object literal_table(py::object arr, const std::vector<int>& planes, const std::vector<std::string>& names,
                         py::object step, bool single) {
  py::ssize_t h = arr.attr("shape").cast<py::tuple>()[0].cast<py::ssize_t>();
  py::ssize_t w = arr.attr("shape").cast<py::tuple>()[1].cast<py::ssize_t>();
  py::object grid = tv::numpy.attr(
      "mgrid")[py::make_tuple(slice_of(py::int_(0), py::int_(h), step), slice_of(py::int_(0), py::int_(w), step))];
  py::object ys = grid[py::int_(0)], xs = grid[py::int_(1)];
  py::object sampled =
      arr[py::make_tuple(slice_of(py::none(), py::none(), step), slice_of(py::none(), py::none(), step))];
  py::dict cols;
  if (single) {
    py::object plane =
        arr.attr("ndim").cast<int>() == 3 ? sampled[py::make_tuple(py::ellipsis(), py::int_(planes[0]))] : sampled;
    cols["x"] = xs.attr("ravel")();
    cols["y"] = ys.attr("ravel")();
    cols["channel"] = py::str(names[0]);
    cols["value"] = plane.attr("ravel")();
  } else {
    py::object n_pixels = xs.attr("size");
    py::list name_list, blocks;
    for (size_t k = 0; k < planes.size(); ++k) {
      name_list.append(py::str(names[k]));
      blocks.append(sampled[py::make_tuple(py::ellipsis(), py::int_(planes[k]))].attr("ravel")());
    }
    cols["x"] = tv::numpy.attr("tile")(xs.attr("ravel")(), py::len(name_list));
    cols["y"] = tv::numpy.attr("tile")(ys.attr("ravel")(), py::len(name_list));
    cols["channel"] = tv::numpy.attr("repeat")(name_list, n_pixels);
    cols["value"] = tv::numpy.attr("concatenate")(blocks);
  }
  return tv::pandas.attr("DataFrame")(cols);
}

// The pixel table of `planes` of `arr` (2-D, or 3-D with interleaved bands),
// channel-major, sampled on the grid of `step`.
py::object pixel_table(py::object arr, const std::vector<int>& planes, const std::vector<std::string>& names,
                       py::object max_pixels, py::object sample_step, bool single) {
  py::tuple shape = arr.attr("shape");
  const py::ssize_t h = shape[0].cast<py::ssize_t>();
  const py::ssize_t w = shape[1].cast<py::ssize_t>();
  const int64_t bands = shape.size() == 3 ? shape[2].cast<int64_t>() : 1;
  py::object step_obj = grid_step(h, w, max_pixels, sample_step);
  std::optional<int64_t> step = integral_step(step_obj, h, w);
  if (!step) return literal_table(arr, planes, names, step_obj, single);

  const int64_t block = kern::sampled_extent(h, *step) * kern::sampled_extent(w, *step);
  const int64_t total = block * static_cast<int64_t>(planes.size());
  py::array_t<int64_t> x(total), y(total);
  py::array_t<uint8_t> value(total);
  py::buffer_info src = py::buffer(arr).request();
  const auto* data = static_cast<const uint8_t*>(src.ptr);
  int64_t* xp = x.mutable_data();
  int64_t* yp = y.mutable_data();
  uint8_t* vp = value.mutable_data();
  {
    py::gil_scoped_release nogil;
    kern::pixel_table(data, h, w, bands, *step, planes.data(), static_cast<int>(planes.size()), xp, yp, vp);
  }
  py::list name_list;
  for (const auto& n : names) name_list.append(py::str(n));
  py::object labels = tv::numpy.attr("array")(name_list, "dtype"_a = "object");
  py::dict cols;
  cols["x"] = x;
  cols["y"] = y;
  cols["channel"] = tv::numpy.attr("repeat")(labels, block);
  cols["value"] = value;
  return tv::pandas.attr("DataFrame")(cols, "copy"_a = false);
}

}  // namespace

void bind_pixels(py::module_& m) {
  tv::def(
      m, "image_to_dataframe",
      tv::Signature({tv::arg("image").ann("Image.Image"), tv::arg("color_format").ann("str").def("rgba"),
                     tv::arg("max_pixels").ann("int").def(500000), tv::arg("sample_step").ann("Optional[int]").none()},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        import_pillow();
        py::object lowered = a["color_format"].attr("lower")();
        const bool gray = lowered.equal(py::str("gray"));
        py::object arr = pixels_of(a["image"], gray ? "L" : "RGBA");
        if (gray) return pixel_table(arr, {0}, {"gray"}, a["max_pixels"], a["sample_step"], true);
        return pixel_table(arr, {0, 1, 2, 3}, {kColourNames, kColourNames + 4}, a["max_pixels"], a["sample_step"],
                           false);
      },
      "Long pixel table (x, y, channel, value) of the image, in grayscale or as four RGBA "
      "channels, sampled on a grid whose step keeps it near the pixel budget.");

  tv::def(
      m, "extract_channel",
      tv::Signature({tv::arg("image").ann("Image.Image"), tv::arg("channel").ann("str").def("gray"),
                     tv::arg("max_pixels").ann("int").def(500000), tv::arg("sample_step").ann("Optional[int]").none()},
                    "pd.DataFrame"),
      [](tv::Args& a) -> py::object {
        import_pillow();
        py::object name = a["channel"].attr("lower")();
        if (name.equal(py::str("gray"))) {
          py::object arr = pixels_of(a["image"], "L");
          return pixel_table(arr, {0}, {"gray"}, a["max_pixels"], a["sample_step"], true);
        }
        py::object arr = pixels_of(a["image"], "RGBA");
        int plane = -1;
        if (tv::is_text(name)) {
          std::string key = tv::utf8(name);
          for (int k = 0; k < 4; ++k) {
            if (key == kColourNames[k]) plane = k;
          }
        }
        if (plane < 0) {
          PyErr_SetObject(PyExc_KeyError, name.ptr());
          throw py::error_already_set();
        }
        return pixel_table(arr, {plane}, {kColourNames[plane]}, a["max_pixels"], a["sample_step"], true);
      },
      "Pixel table (x, y, channel, value) of one channel: gray, r, g, b or a.");
}

}  // namespace image
