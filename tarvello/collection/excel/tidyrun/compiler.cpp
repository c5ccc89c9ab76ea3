// The region-mapping compiler: turns the layout and mapping answers about one
// table into the step pipeline that tidies its raw cells.
#include "tidyrun.hpp"

namespace tidyrun {

namespace {

tv::LazyModule openpyxl_utils("openpyxl.utils");

// Sheet coordinates, counted from 1 with both ends included: "B3:D10" gives min_col 2, min_row 3,
// max_col 4 and max_row 10. Positions in the raw table count from 0, so run() subtracts the first
// sheet row before it uses them.
struct Bounds {
  long long min_col, min_row, max_col, max_row;
};

Bounds bounds_of(py::handle box) {
  py::tuple b = openpyxl_utils.attr("range_boundaries")(box.attr("range"));
  return {b[0].cast<long long>(), b[1].cast<long long>(), b[2].cast<long long>(), b[3].cast<long long>()};
}

bool is_none(py::handle v) { return v.is_none(); }

bool text_is(py::handle value, const char* word) { return tv::is_text(value) && tv::utf8(value) == word; }

py::list generate_range(py::handle start_col, py::handle end_col) {
  // Going through numbers handles the change from one letter to two: "Y" to "AB" is 25 to 28,
  // which gives Y, Z, AA, AB. A start after the end gives an empty list.
  py::object to_index = py::module_::import("openpyxl.utils.cell").attr("column_index_from_string");
  const long long first = to_index(start_col).cast<long long>();
  const long long last = to_index(end_col).cast<long long>();
  py::object letter = openpyxl_utils.attr("get_column_letter");
  py::list out;
  for (long long i = first; i <= last; ++i) out.append(letter(i));
  return out;
}

// Holds the state of one compilation. The header branch of run() fills keys_, the pattern methods
// look names up there, and add() collects the steps in the order they will run. Both members only
// grow, so an object serves for a single run().
class Compiler {
 public:
  Compiler(py::object mapping, py::object structure, py::object df_raw)
      : mapping_(std::move(mapping)), structure_(std::move(structure)), raw_(std::move(df_raw)) {}

  py::object run() {
    const Bounds full = bounds_of(structure_.attr("full_range"));
    py::list letters;
    for (auto label : raw_.attr("columns")) letters.append(tv::to_str(label));
    // A table marked "multi_row" but without a header range doesn't count as one here; it falls
    // through to the header_row_index branch.
    const bool multi_row =
        text_is(structure_.attr("header_complexity"), "multi_row") && !is_none(structure_.attr("header_range"));

    // The name each column carries after the header step, and the sheet row
    // of the first row that step leaves.
    long long first_row = full.min_row;
    if (multi_row) {
      const Bounds header = bounds_of(structure_.attr("header_range"));
      // The subtraction assumes that the first raw row is the first row of full_range. With the
      // full range starting at sheet row 3 and headers in rows 4 to 5, start is 1, end is 2, and
      // the first row left is 3 + 2 + 1 = 6.
      const long long start = header.min_row - full.min_row, end = header.max_row - full.min_row;
      py::object rows = raw_.attr("iloc")[py::slice(py::int_(start), py::int_(end + 1), py::none())];
      // The prediction uses the same naming functions and the same separator as the flatten_header
      // step added below. If the two ever differ, later steps will refer to columns that don't
      // exist when the pipeline runs.
      py::list names = flattened_names(rows, tv::text(" "));
      // predict() indexes letters by the position of each name, so there must not be more names
      // than letters.
      const size_t n = std::min(py::len(letters), py::len(names));
      py::list predicted;
      for (size_t i = 0; i < n; ++i) predicted.append(names[i]);
      predict(letters, unique_names(predicted));
      py::dict args;
      args["start_row"] = start;
      args["end_row"] = end;
      args["separator"] = " ";
      add("flatten_header", args);
      // This changes the caller's mapping object. Once the header rows are flattened, a single
      // header row no longer applies.
      py::setattr(mapping_, "header_row_index", py::none());
      first_row = full.min_row + end + 1;
    } else if (!is_none(mapping_.attr("header_row_index"))) {
      py::object row_index = mapping_.attr("header_row_index");
      // The index is a position in the raw table, counted from 0, and not a sheet row.
      py::list values = raw_.attr("iloc")[row_index].attr("tolist")();
      py::list predicted;
      size_t idx = 0;
      for (auto v : values) predicted.append(header_cell_name(v, idx++));
      predict(letters, unique_names(predicted));
      py::dict args;
      args["row_index"] = row_index;
      add("promote_header", args);
      // With the full range starting at sheet row 3 and row_index 1, the header is sheet row 4 and
      // the first row left is 3 + 1 + 1 = 5.
      first_row = full.min_row + row_index.cast<long long>() + 1;
    }

    // Rows past the data go by position before empty rows are dropped, so a
    // blank row inside the data cannot pull a footer back in.
    const Bounds data = bounds_of(structure_.attr("data_range"));
    if (data.max_row < full.max_row) {
      py::dict args;
      // Both ends count, hence the + 1: with first_row 6 and data ending at row 20, 15 rows stay.
      // The lower bound of 0 covers data that ends above first_row.
      args["max_rows"] = std::max(data.max_row - first_row + 1, 0LL);
      add("clip_rows", args);
    }
    // A threshold of 0.8 asks for values in about a fifth of the columns, so a row with a lone
    // note in a wide table goes too.
    add("drop_empty_rows", threshold(0.8));

    py::object pattern = mapping_.attr("pattern");
    const std::string p = tv::str(pattern);
    // A pattern that matches none of these names adds no steps of its own and raises no error.
    if (p == "flat_list")
      flat_list();
    else if (p == "cross_tab")
      cross_tab();
    else if (p == "transposed_grid")
      transposed_grid();
    else if (p == "form")
      form();

    py::object keywords = mapping_.attr("rows_to_exclude_keywords");
    // The other two known patterns add their own filters, because each must place them at a
    // certain point or aim them at a different column.
    if (tv::truthy(keywords) && (p == "flat_list" || p == "form")) {
      py::object anchors = mapping_.attr("anchors");
      if (!is_none(anchors) && tv::truthy(anchors.attr("columns"))) exclusion_filters();
    }
    if (p != "form" && p != "transposed_grid") {
      // The semantic names are valid at this point because flat_list() and cross_tab() have
      // already added the rename step.
      py::list string_cols = string_anchors();
      if (py::len(string_cols) > 0) {
        py::dict args;
        args["columns"] = string_cols;
        py::list ops;
        ops.append(tv::text("strip"));
        args["ops"] = ops;
        add("clean_text", args);
      }
    }
    py::dict kw;
    kw["steps"] = steps_;
    return pipeline_class()(**kw);
  }

 private:
  void predict(const py::list& letters, const py::list& names) {
    for (size_t i = 0; i < py::len(names); ++i) keys_[letters[i]] = names[i];
  }

  // A letter without a predicted name stands for itself. With no header step keys_ is empty, and
  // the table still carries its raw labels when the later steps run.
  py::object key_of(py::handle letter) const {
    if (keys_.contains(letter)) return keys_[letter];
    return py::reinterpret_borrow<py::object>(letter);
  }

  static py::dict threshold(double t) {
    py::dict d;
    d["threshold"] = t;
    return d;
  }

  // The executor passes these arguments by keyword, so the keys must match the parameter names
  // declared for the operation in the engine.
  void add(const char* function, py::dict arguments) {
    py::dict kw;
    kw["function_name"] = function;
    kw["arguments"] = arguments;
    steps_.append(step_class()(**kw));
  }

  py::list anchor_refs() const {
    return py::reinterpret_steal<py::list>(PySequence_List(mapping_.attr("anchors").attr("columns").ptr()));
  }

  py::list string_anchors() const {
    py::list out;
    for (auto ref : anchor_refs())
      if (text_is(ref.attr("data_type"), "string")) out.append(ref.attr("semantic_name"));
    return out;
  }

  // One step is added per text column, so a row goes as soon as one of those columns holds a
  // keyword.
  void exclusion_filters() {
    py::object keywords = mapping_.attr("rows_to_exclude_keywords");
    for (auto name : string_anchors()) filter(name, keywords);
  }

  void filter(py::handle column, py::handle keywords) {
    py::dict args;
    args["column"] = column;
    args["keywords"] = keywords;
    args["exclude"] = true;
    add("filter_by_keyword", args);
  }

  void flat_list() {
    py::dict rename_map, type_map;
    for (auto ref : anchor_refs()) {
      // The rename map is keyed by the name after the header step, while the type map is keyed by
      // the new name, because cast_types runs after rename_columns.
      rename_map[key_of(ref.attr("col_idx"))] = ref.attr("semantic_name");
      type_map[ref.attr("semantic_name")] = ref.attr("data_type");
    }
    if (py::len(rename_map) > 0) add("rename_columns", mapping_arg(rename_map));
    if (py::len(type_map) > 0) add("cast_types", mapping_arg(type_map));
  }

  void cross_tab() {
    py::object pivot = mapping_.attr("pivot_axis");
    py::object zones = mapping_.attr("value_body");
    if (is_none(pivot) || is_none(zones) || py::len(zones) == 0)
      tv::value_error("cross_tab pattern requires pivot_axis and value_body");
    py::list value_vars;
    // These names are the ones from before the rename. They still hold when the table is
    // unpivoted, provided that no anchor column lies inside the pivot range.
    for (auto letter : generate_range(pivot.attr("col_range_start"), pivot.attr("col_range_end")))
      value_vars.append(key_of(letter));
    py::dict anchor_rename;
    py::list id_vars;
    py::dict type_map;
    for (auto ref : anchor_refs()) {
      anchor_rename[key_of(ref.attr("col_idx"))] = ref.attr("semantic_name");
      id_vars.append(ref.attr("semantic_name"));
      type_map[ref.attr("semantic_name")] = ref.attr("data_type");
    }
    if (py::len(anchor_rename) > 0) add("rename_columns", mapping_arg(anchor_rename));
    py::dict melt;
    melt["id_vars"] = id_vars;
    melt["value_vars"] = value_vars;
    melt["var_name"] = pivot.attr("target_name");
    // Unpivoting makes a single value column, and the first zone gives it its name.
    melt["value_name"] = zones[py::int_(0)].attr("target_name");
    add("unpivot_data", melt);
    // Filtering has to wait for the rename, since it uses the semantic names of the anchors.
    if (tv::truthy(mapping_.attr("rows_to_exclude_keywords"))) exclusion_filters();
    // The pivot and zone types are added after those of the anchors, so they win if a name is
    // shared. They can't be cast earlier because their columns come into being with the unpivot
    // step.
    type_map[pivot.attr("target_name")] = pivot.attr("extracted_type");
    for (auto zone : zones) type_map[zone.attr("target_name")] = zone.attr("data_type");
    add("cast_types", mapping_arg(type_map));
  }

  void transposed_grid() {
    py::object obs = tv::text("observation");
    py::object pivot = mapping_.attr("pivot_axis");
    if (!is_none(pivot) && tv::truthy(pivot.attr("target_name"))) obs = pivot.attr("target_name");
    py::dict args;
    args["observation_column_name"] = obs;
    add("transpose_grid", args);
    // The earlier pass judged rows. After the transpose, former columns are rows, so nearly empty
    // ones can be dropped only now.
    add("drop_empty_rows", threshold(0.8));
    py::object keywords = mapping_.attr("rows_to_exclude_keywords");
    if (tv::truthy(keywords)) filter(obs, keywords);
  }

  // Turns a key column and a value column into one record. After selection the table is two
  // columns wide; the transpose makes the keys row 0 and the values row 1, and promoting row 0
  // leaves the values under their keys.
  void form() {
    py::object form = mapping_.attr("form_mapping");
    if (is_none(form)) tv::value_error("form pattern requires form_mapping");
    py::list names;
    names.append(key_of(form.attr("key_column")));
    names.append(key_of(form.attr("value_column")));
    py::dict select;
    select["names"] = names;
    add("select_columns", select);
    // With two columns, a threshold of 0.5 asks for one filled cell, so a key without a value
    // stays as a field. The 0.8 used elsewhere would ask for less than one cell.
    add("drop_empty_rows", threshold(0.5));
    add("transpose_table", py::dict());
    py::dict promote;
    promote["row_index"] = 0;
    add("promote_header", promote);
  }

  static py::dict mapping_arg(py::dict m) {
    py::dict d;
    d["mapping"] = m;
    return d;
  }

  py::object mapping_, structure_, raw_;
  py::dict keys_;  // Excel letter -> name after the header step
  py::list steps_;
};

}  // namespace

void bind_compiler(py::module_& m) {
  tv::def(
      m, "generate_column_range",
      tv::Signature({tv::arg("start_col").ann("str"), tv::arg("end_col").ann("str")}, "List[str]"),
      [](tv::Args& a) -> py::object { return generate_range(a[0], a[1]); },
      "The Excel column letters from start_col to end_col, both included.");
  tv::def(
      m, "compile_region_mapping_to_pipeline",
      tv::Signature({tv::arg("mapping").ann("RegionMapping"), tv::arg("table_structure").ann("TableStructure"),
                     tv::arg("df_raw").ann("pd.DataFrame")},
                    "TransformationPipeline"),
      [](tv::Args& a) -> py::object { return Compiler(a[0], a[1], a[2]).run(); },
      "The step pipeline that tidies one table region as the mapping describes it.");
}

}  // namespace tidyrun
