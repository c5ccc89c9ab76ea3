// get_country_contours: the GeoJSON outline of the country of every row's
// ISO alpha-3 code, from the Natural Earth admin-0 countries shipped with the
// package.
#include <tv/optional_dep.hpp>

#include <filesystem>

#include "geo.hpp"

namespace geo {
using namespace pybind11::literals;

namespace {
tv::LazyModule json("json");

PyObject* g_module = nullptr;  // this extension module, for its file location

// <package root>/assets/ne_10m_admin_0_countries.zip, the package root being
// the directory above the folder of this module's file.
py::object contour_file() {
  py::object here = tv::path_object(py::handle(g_module).attr("__file__"));
  return here.attr("parent").attr("parent").attr("joinpath")("assets", "ne_10m_admin_0_countries.zip");
}

py::object contours(tv::Args& a) {
  tv::GuardedName gpd("gpd");
  tv::with_optional_dep([&] { gpd.value = py::module_::import("geopandas"); });
  py::object mapping = tv::from_import("shapely.geometry", "mapping");
  py::object df = a["df"], column = a["column"];
  check_column(df, column);

  py::object codes = df[column].attr("dropna")().attr("unique")().attr("tolist")();
  py::object path = contour_file();
  if (!tv::truthy(path.attr("exists")())) {
    tv::raise(PyExc_FileNotFoundError,
              "Natural Earth data not found at {}. Please ensure the assets directory contains "
              "ne_10m_admin_0_countries.zip",
              tv::str(path));
  }
  py::object world = gpd.need().attr("read_file")(path);
  py::object wanted = world[py::str("ADM0_A3")].attr("isin")(codes);
  py::list keep;
  keep.append("ADM0_A3");
  keep.append("geometry");
  py::object outlines = tv::pandas.attr("DataFrame")(world[wanted][keep].attr("copy")());
  // One GeoJSON text per outline kept; a missing outline stays None.
  py::list texts;
  py::object dumps = json.attr("dumps");
  for (auto geom : outlines[py::str("geometry")].attr("tolist")()) {
    texts.append(geom.is_none() ? py::object(py::none()) : dumps(mapping(geom)));
  }
  py::object as_text = tv::pandas.attr("Series")(texts, "index"_a = outlines.attr("index"), "dtype"_a = "object");
  outlines.attr("__setitem__")("geometry", as_text);
  py::object joined = df.attr("merge")(outlines, "left_on"_a = column, "right_on"_a = "ADM0_A3", "how"_a = "left");
  joined = joined.attr("drop")("columns"_a = "ADM0_A3");
  return tv::pandas.attr("DataFrame")(joined);
}

}  // namespace

void bind_contours(py::module_& m) {
  g_module = m.inc_ref().ptr();
  tv::def(m, "get_country_contours",
          tv::Signature({tv::arg("df").ann("pd.DataFrame"), tv::arg("column").ann("str")}, "pd.DataFrame"), contours,
          "Appends 'geometry', the GeoJSON outline of the country whose ISO alpha-3 code the "
          "column holds (Natural Earth admin-0 countries, 1:10m), by a left join.");
}

}  // namespace geo
