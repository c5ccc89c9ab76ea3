// Reading openpyxl worksheets without touching their cell grid.
#include <algorithm>
#include <limits>

#include "encoder.hpp"

namespace encoder {

namespace {

// Consulted only when a sheet turns out to have no _cells attribute, to tell a chart sheet from an
// object of the wrong kind.
tv::LazyModule openpyxl_chartsheet("openpyxl.chartsheet");

// Interned attribute names, made once.
PyObject* name_of(const char* text) {
  // The new reference is handed to the caller. Callers keep it in a function-level static and
  // never release it, so the name stays alive between calls.
  PyObject* s = PyUnicode_InternFromString(text);
  if (s == nullptr) throw py::error_already_set();
  return s;
}

// The store key (row, col).
py::object key(int64_t row, int64_t col) {
  PyObject* k = PyTuple_New(2);
  if (k == nullptr) throw py::error_already_set();
  auto owned = py::reinterpret_steal<py::object>(k);
  for (Py_ssize_t i = 0; i < 2; ++i) {
    PyObject* n = PyLong_FromLongLong(i == 0 ? row : col);
    if (n == nullptr) throw py::error_already_set();
    // The tuple takes over the reference to n. If making the second number fails, owned still
    // frees the half-filled tuple.
    PyTuple_SET_ITEM(k, i, n);
  }
  return owned;
}

// An item of a mapping, or an empty object when the key is absent.
py::object lookup(py::handle mapping, py::handle k) {
  // A dict is probed directly, so a subclass's __missing__ hook is not run and a lookup never adds
  // an entry.
  if (PyDict_Check(mapping.ptr())) {
    PyObject* v = PyDict_GetItemWithError(mapping.ptr(), k.ptr());
    if (v == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(v);
  }
  PyObject* v = PyObject_GetItem(mapping.ptr(), k.ptr());
  if (v == nullptr) {
    // Only KeyError means absent; any other failure, such as an unhashable key, reaches the
    // caller.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
  }
  return py::reinterpret_steal<py::object>(v);
}

bool is_text_equal(py::handle v, const char* text) {
  return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// The caller must already know that n is an int. ok is only ever cleared here, so one flag can
// gather the outcome of several calls; on overflow the returned number is meaningless.
int64_t compact_or(PyObject* n, bool& ok) {
  auto* p = reinterpret_cast<PyLongObject*>(n);
  if (PyUnstable_Long_IsCompact(p)) return PyUnstable_Long_CompactValue(p);
  int overflow = 0;
  int64_t v = PyLong_AsLongLongAndOverflow(n, &overflow);
  ok &= overflow == 0;
  return v;
}

// Where the `_value` slot of a cell class lives, so that reading it costs
// what the interpreter's own specialised attribute read costs.  A class whose
// `_value` is anything but a plain slot (MergedCell's class attribute, a
// property) is read through the ordinary attribute lookup.
struct SlotOffset {
  PyTypeObject* type = nullptr;
  // A class gets a new version tag after it is modified, so type and version must both match
  // before offset is used. An offset of -1 records that the class needs the ordinary lookup.
  unsigned int version = 0;
  Py_ssize_t offset = -1;
};

Py_ssize_t value_slot(PyTypeObject* type, PyObject* name) {
  // A class that defines its own __getattribute__ or __getattr__ has another function here, and
  // reading the slot directly would bypass it.
  if (type->tp_getattro != PyObject_GenericGetAttr) return -1;
  PyObject* descr = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), name);
  if (descr == nullptr) {
    PyErr_Clear();
    return -1;
  }
  Py_ssize_t offset = -1;
  if (Py_IS_TYPE(descr, &PyMemberDescr_Type)) {
    PyMemberDef* member = reinterpret_cast<PyMemberDescrObject*>(descr)->d_member;
    // This member type holds an object pointer that is null while the attribute is unset, which is
    // what value_of relies on when it reads the offset.
    if (member->type == Py_T_OBJECT_EX) offset = member->offset;
  }
  Py_DECREF(descr);
  return offset;
}

}  // namespace

// Accepts only a pair of ints that fit 64 bits. On false, out may already be partly overwritten,
// so use it only after true.
bool parse_key(PyObject* k, Coord& out) {
  if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) != 2) return false;
  PyObject* r = PyTuple_GET_ITEM(k, 0);
  PyObject* c = PyTuple_GET_ITEM(k, 1);
  if (!PyLong_Check(r) || !PyLong_Check(c)) return false;
  bool ok = true;
  out.row = compact_or(r, ok);
  out.col = compact_or(c, ok);
  return ok;
}

// Calls f with borrowed cell pointers, in row order when probing a small rectangle and in the
// dict's own order otherwise. f must not add or remove cells, since the dict may be under
// iteration.
void visit_cells(py::handle store, const Rect& rect, const std::function<void(Coord, PyObject*)>& f) {
  if (store.is_none() || rect.empty()) return;
  PyObject* dict = store.ptr();
  // Computed in double because the extents of whole_sheet would overflow a 64-bit product. A 3 by
  // 4 rectangle over 5000 stored cells costs 12 probes; over 10 stored cells the dict is walked
  // instead.
  const double area = (static_cast<double>(rect.max_row) - static_cast<double>(rect.min_row) + 1) *
                      (static_cast<double>(rect.max_col) - static_cast<double>(rect.min_col) + 1);
  if (area < static_cast<double>(PyDict_GET_SIZE(dict))) {
    for (int64_t r = rect.min_row; r <= rect.max_row; ++r) {
      for (int64_t c = rect.min_col; c <= rect.max_col; ++c) {
        if (PyObject* cell = stored_cell(store, r, c)) f(Coord{r, c}, cell);
      }
    }
    return;
  }
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *cell = nullptr;
  Coord at;
  while (PyDict_Next(dict, &pos, &k, &cell)) {
    if (parse_key(k, at) && rect.contains(at)) f(at, cell);
  }
}

// Returns the sheet's own dict, not a copy, or None for a chart sheet, which has no cells. Callers
// must test for None before using stored_cell.
py::object cell_store(py::handle ws) {
  static PyObject* cells_name = name_of("_cells");
  PyObject* store = PyObject_GetAttr(ws.ptr(), cells_name);
  if (store != nullptr) {
    auto owned = py::reinterpret_steal<py::object>(store);
    if (PyDict_Check(store)) return owned;
  } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    if (py::isinstance(ws, openpyxl_chartsheet.attr("Chartsheet"))) return py::none();
  } else {
    throw py::error_already_set();
  }
  tv::raise(PyExc_TypeError, "Expected a worksheet, got {}", tv::repr(py::type::of(ws)));
}

Rect whole_sheet() {
  // A quarter of the range keeps the difference of two bounds, plus one, within int64.
  constexpr int64_t big = std::numeric_limits<int64_t>::max() / 4;
  return Rect{-big, -big, big, big};
}

// Returns a borrowed pointer, or null when nothing is stored. Probing the dict leaves the sheet
// unchanged, whereas openpyxl's own cell access creates the missing cell.
PyObject* stored_cell(py::handle store, int64_t row, int64_t col) {
  py::object k = key(row, col);
  PyObject* cell = PyDict_GetItemWithError(store.ptr(), k.ptr());
  if (cell == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return cell;
}

py::object value_of(PyObject* cell) {
  static PyObject* value_name = name_of("_value");
  // Two entries let a sheet that mixes two cell classes, such as Cell and MergedCell, keep both
  // cached.
  static SlotOffset cache[2];  // used under the GIL only
  if (cell == nullptr) return py::none();
  PyTypeObject* type = Py_TYPE(cell);
  const bool versioned = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
  for (const SlotOffset& entry : cache) {
    if (!versioned || entry.type != type || entry.version != type->tp_version_tag) continue;
    if (entry.offset >= 0) {
      // A null slot means the attribute was never set; falling through to the ordinary lookup then
      // raises the usual AttributeError.
      if (PyObject* v = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(cell) + entry.offset)) {
        return py::reinterpret_borrow<py::object>(v);
      }
    }
    break;
  }
  PyObject* v = PyObject_GetAttr(cell, value_name);
  if (v == nullptr) throw py::error_already_set();
  auto value = py::reinterpret_steal<py::object>(v);
  if (versioned) {
    bool known = false;
    for (const SlotOffset& entry : cache) {
      known |= entry.type == type && entry.version == type->tp_version_tag;
    }
    // Classes with offset -1 reach this point on every call; without the check they would be
    // inserted again each time and push out the other entry.
    if (!known) {
      cache[1] = cache[0];
      cache[0] = SlotOffset{type, type->tp_version_tag, value_slot(type, value_name)};
    }
  }
  return value;
}

// Cells that exist but hold None, for instance with formatting only, are left out. The order is
// that of visit_cells, so sort the result by row before giving it to read_shown.
std::vector<Coord> occupied_cells(py::handle ws, const Rect& rect) {
  std::vector<Coord> out;
  py::object store = cell_store(ws);
  visit_cells(store, rect, [&](Coord at, PyObject* cell) {
    if (!value_of(cell).is_none()) out.push_back(at);
  });
  return out;
}

kern::Value display_value(py::handle v) {
  kern::Value out;
  PyObject* p = v.ptr();
  if (p == Py_None) return out;
  // Only an exact float stays a number. An int or bool goes through str() below, so 5 becomes the
  // literal "5" and True becomes "True".
  if (PyFloat_CheckExact(p)) {
    out.kind = kern::Value::Kind::number;
    out.number = PyFloat_AS_DOUBLE(p);
  } else if (PyFloat_Check(p)) {  // a subclass formats itself
    out.kind = kern::Value::Kind::literal;
    auto spec = py::str(".2f");
    auto text = py::reinterpret_steal<py::object>(PyObject_Format(p, spec.ptr()));
    if (!text) throw py::error_already_set();
    out.text = tv::utf8_lossless(text);
  } else if (PyUnicode_Check(p)) {
    out.kind = kern::Value::Kind::text;
    out.text = tv::utf8_lossless(v);
  } else {
    out.kind = kern::Value::Kind::literal;
    auto text = py::reinterpret_steal<py::object>(PyObject_Str(p));
    if (!text) throw py::error_already_set();
    out.text = tv::utf8_lossless(text);
  }
  return out;
}

// Cells hold only indices into these workbook tables. Answers are remembered per index, so a
// reader should not be kept across changes to the fonts or fills.
StyleReader::StyleReader(py::handle ws) {
  py::object wb = ws.attr("parent");
  fonts_ = wb.attr("_fonts");
  fills_ = wb.attr("_fills");
}

bool StyleReader::bold_font(int64_t id) {
  for (auto& [k, v] : bold_) {
    if (k == id) return v;
  }
  py::object font = fonts_[py::int_(id)];
  // Only the True object counts as bold; a missing attribute, None or a number such as 1 does not.
  bool bold = !font.is_none() && tv::attr_or_none(font, "bold").ptr() == Py_True;
  bold_.emplace_back(id, bold);
  return bold;
}

bool StyleReader::shaded_fill(int64_t id) {
  for (auto& [k, v] : shaded_) {
    if (k == id) return v;
  }
  py::object fill = fills_[py::int_(id)];
  bool shaded = false;
  if (!fill.is_none()) {
    py::object pattern = tv::attr_or_none(fill, "patternType");
    if (!pattern.is_none() && !is_text_equal(pattern, "none")) {
      py::object fg = tv::attr_or_none(fill, "fgColor");
      if (!fg.is_none()) {
        py::object rgb = tv::attr_or_none(fg, "rgb");
        // A solid fill with "FFFFFF00" is shaded, while the two excluded colours, an empty string
        // or a non-string rgb leave the cell unshaded.
        shaded = PyUnicode_Check(rgb.ptr()) && PyUnicode_GET_LENGTH(rgb.ptr()) > 0 && !is_text_equal(rgb, "00000000") &&
                 !is_text_equal(rgb, "FFFFFFFF");
      }
    }
  }
  shaded_.emplace_back(id, shaded);
  return shaded;
}

void StyleReader::read(PyObject* cell, bool& bold, bool& shaded) {
  static PyObject* style_name = name_of("_style");
  auto style = py::reinterpret_steal<py::object>(PyObject_GetAttr(cell, style_name));
  if (!style) throw py::error_already_set();
  int64_t font_id = 0, fill_id = 0;  // a cell without a style array uses the first entries
  if (!style.is_none()) {
    // Position 0 of the style array is the font index and position 1 the fill index.
    font_id = style[py::int_(0)].cast<int64_t>();
    fill_id = style[py::int_(1)].cast<int64_t>();
  }
  bold = bold_font(font_id);
  shaded = shaded_fill(fill_id);
}

py::object sheet_named(py::handle self, py::handle name) {
  py::object wb = self.attr("wb");
  return wb[name];
}

py::object merged_map(py::handle self, py::handle name) {
  py::object maps = self.attr("merge_maps");
  return maps.attr("get")(name, py::dict());
}

// Coordinates come in the map's own order and malformed keys are skipped. count_shown_flags
// expects them sorted, so the caller sorts in between.
std::vector<Coord> formula_coords(py::handle self, py::handle name) {
  py::object maps = self.attr("formula_maps");
  py::object fmap = maps.attr("get")(name, py::dict());
  std::vector<Coord> out;
  Coord at;
  if (PyDict_Check(fmap.ptr())) {
    out.reserve(static_cast<size_t>(PyDict_GET_SIZE(fmap.ptr())));
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(fmap.ptr(), &pos, &k, &v)) {
      if (parse_key(k, at)) out.push_back(at);
    }
    return out;
  }
  for (py::handle k : fmap) {
    if (parse_key(k.ptr(), at)) out.push_back(at);
  }
  return out;
}

// Clamps to plus or minus 2^52, leaving room for later additions in int64. Floats are refused with
// TypeError, even 2.0.
int64_t as_int(py::handle v) {
  constexpr int64_t limit = int64_t{1} << 52;
  auto index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  int64_t n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // On overflow n is -1, so the flag has to be tested as well: 10**30 gives overflow 1 and becomes
  // 2^52.
  if (overflow > 0 || n > limit) return limit;
  if (overflow < 0 || n < -limit) return -limit;
  return n;
}

// rows and styled in the result run in parallel, one entry per requested row. Displayed cells
// follow columns, while styled cells come from occupied within flag_min..flag_max. occupied must
// be sorted by row.
ShownCells read_shown(py::handle ws, py::handle merged, const std::vector<int64_t>& rows,
                      const std::vector<int64_t>& columns, const std::vector<Coord>& occupied, int64_t flag_min,
                      int64_t flag_max) {
  ShownCells out;
  py::object store = cell_store(ws);
  StyleReader styles(ws);
  static PyObject* val_key = name_of("val");
  static PyObject* origin_key = name_of("origin");
  for (int64_t r : rows) {
    kern::ShownRow row;
    row.row = r;
    std::vector<kern::StyledCell> styled;
    // Row 0 yields an entry with no cells, which keeps the two vectors aligned with the request.
    if (r != 0) {
      for (int64_t c : columns) {
        kern::TextCell cell;
        py::object k = key(r, c);
        // The merged map takes precedence over the store: the origin shows the recorded value and
        // a covered cell gets only its mark.
        if (py::object rec = lookup(merged, k)) {
          if (tv::truthy(rec[py::handle(origin_key)])) {
            cell.mark = kern::TextCell::Mark::origin;
            cell.value = display_value(rec[py::handle(val_key)]);
          } else {
            cell.mark = kern::TextCell::Mark::covered;
          }
        } else if (!store.is_none()) {
          cell.value = display_value(value_of(stored_cell(store, r, c)));
        }
        row.cells.push_back(std::move(cell));
      }
      // The comparison ignores columns, so the 0 is arbitrary. With occupied (2,1), (2,5), (4,1),
      // row 2 finds the first two and row 3 an empty range.
      auto [lo, hi] = std::equal_range(occupied.begin(), occupied.end(), Coord{r, 0},
                                       [](Coord a, Coord b) { return a.row < b.row; });
      row.occupied = lo != hi;
      for (auto it = lo; it != hi; ++it) {
        if (it->col < flag_min || it->col > flag_max) continue;
        PyObject* cell = stored_cell(store, it->row, it->col);
        // The null test must come first, because styles.read needs a real cell; a cell emptied
        // since occupied was gathered is skipped too.
        if (cell == nullptr || value_of(cell).is_none()) continue;
        kern::StyledCell s;
        s.at = *it;
        styles.read(cell, s.bold, s.shaded);
        styled.push_back(s);
      }
    }
    out.rows.push_back(std::move(row));
    out.styled.push_back(std::move(styled));
  }
  return out;
}

// Runs after read_shown and pairs rows with styled by index, replacing each row's flags.
void count_shown_flags(ShownCells& shown, const std::vector<Coord>& formulas_sorted) {
  for (size_t i = 0; i < shown.rows.size(); ++i) {
    const auto& s = shown.styled[i];
    shown.rows[i].flags = kern::count_flags(s.data(), s.data() + s.size(), formulas_sorted);
  }
}

}  // namespace encoder
