// The workbook size check that runs before any full load: the zip
// directory's inflated sizes, then every part streamed through the size
// scanner (kernels/limits.hpp); .xls files by their size and their sheets'
// grids as xlrd reads them.  Refusals name the setting that was crossed.
#include <array>
#include <cstring>
#include <tv/files.hpp>

#include "encoder.hpp"
#include "kernels/biff.hpp"
#include "kernels/limits.hpp"

namespace encoder {

namespace {

using kern::Crossed;
using kern::PartFormat;

tv::LazyModule zipfile_mod("zipfile");
tv::LazyModule os_mod("os");

constexpr Py_ssize_t kChunk = Py_ssize_t{1} << 20;
constexpr const char* kCells = "EXCEL_MAX_CELLS";
constexpr const char* kBytes = "EXCEL_MAX_UNCOMPRESSED";

// openpyxl spends a kilobyte or two on each element of the parts besides
// the sheets' cells and the shared strings (styles, defined names,
// comments, drawings), so a workbook holds at most one such element per
// kCellsPerElement cells; and a sheet costs the readers at least as much as
// kCellsPerSheet cells.
constexpr int64_t kCellsPerElement = 10;
constexpr int64_t kElementsAtLeast = 10'000;  // a theme and ordinary styles, whatever the setting
constexpr int64_t kCellsPerSheet = 2000;

struct Settings {
  int64_t cells, bytes;
};

kern::PartLimits part_limits(PartFormat format, const Settings& s) {
  kern::PartLimits limits{s.cells, s.bytes};
  limits.max_elements =
      format == PartFormat::spreadsheetml ? std::max(kElementsAtLeast, s.cells / kCellsPerElement) : s.cells;
  limits.max_sheets = std::max<int64_t>(1, s.cells / kCellsPerSheet);  // one sheet always
  return limits;
}

// The settings as the module holds them now, so a rebinding applies to the
// next check.
Settings settings() { return {as_int(tv::own_attr(kCells)), as_int(tv::own_attr(kBytes))}; }

[[noreturn]] void refuse(const std::string& workbook, const char* setting, int64_t limit, const std::string& what) {
  tv::value_error(tv::format("Workbook {} is over {} ({}): {}", workbook, setting, limit, what));
}

bool is_path(py::handle p) {
  return PyUnicode_Check(p.ptr()) || PyBytes_Check(p.ptr()) || py::isinstance(p, os_mod.attr("PathLike"));
}

// The workbook as the messages name it.
std::string workbook_text(py::handle file_path) {
  if (is_path(file_path)) return tv::repr(os_mod.attr("fsdecode")(file_path));
  return tv::repr(file_path);
}

// Calls f, turning an ordinary Python error into false: what the check
// cannot read, the loader reads (and reports) itself.
template <class F>
bool guarded(F&& f) {
  try {
    f();
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return false;
  }
}

std::string part_text(const std::string& part) { return tv::repr(tv::text(part)); }

// Streams one member through the scanner; stops early once a limit is
// crossed, the workbook total included.
kern::PartCounts scan_member(py::handle zf, py::handle info, PartFormat format, const Settings& s, int64_t done) {
  kern::PartScanner scanner(format, part_limits(format, s));
  py::object stream;
  if (!guarded([&] { stream = zf.attr("open")(info); })) return scanner.counts();
  guarded([&] {
    for (;;) {
      py::object chunk = stream.attr("read")(kChunk);
      char* data = nullptr;
      Py_ssize_t size = 0;
      if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
      if (size == 0) break;
      bool more = false;
      {
        py::gil_scoped_release nogil;
        more = scanner.feed(data, static_cast<size_t>(size));
      }
      const auto& c = scanner.counts();
      if (!more || done + std::max(c.grid_total, c.cells) > s.cells) break;
    }
  });
  guarded([&] { stream.attr("close")(); });
  return scanner.counts();
}

// What the element bound of spreadsheetml parts counts, and its value.
std::string elements_bound(PartFormat format, const Settings& s) {
  if (format != PartFormat::spreadsheetml) return "";
  return tv::format(" besides sheet cells and shared strings (at most {}: one per {} cells, at least {})",
                    part_limits(format, s).max_elements, kCellsPerElement, kElementsAtLeast);
}

std::string sheets_text(int64_t sheets, const Settings& s) {
  return tv::format("it holds {} sheets or more (at most {}, one per {} cells)", sheets,
                    part_limits(PartFormat::spreadsheetml, s).max_sheets, kCellsPerSheet);
}

void refuse_part(const std::string& workbook, const std::string& part, const kern::PartCounts& c, Crossed what,
                 PartFormat format, const Settings& s) {
  const std::string where = part_text(part);
  switch (what) {
    case Crossed::merged_area:
      refuse(workbook, kCells, s.cells,
             tv::format("sheet part {} has a merged area {} of {} cells", where,
                        kern::area_name(c.merge_top, c.merge_left, c.merge_bottom, c.merge_right), c.merge_area));
    case Crossed::merged_total:
      refuse(workbook, kCells, s.cells,
             tv::format("the merged areas of sheet part {} cover {} cells or more", where, c.merged_total));
    case Crossed::linked_total:
      refuse(workbook, kCells, s.cells,
             tv::format("the hyperlinked ranges of sheet part {} cover {} cells or more", where, c.linked_total));
    case Crossed::grid:
      if (format == PartFormat::opendocument) {
        refuse(workbook, kCells, s.cells,
               tv::format("a table of part {} reaches {} ({} cells)", where, kern::cell_name(c.last_row, c.last_col),
                          c.grid_area));
      }
      refuse(workbook, kCells, s.cells,
             tv::format("the raw grid of sheet part {} reaches {} ({} cells)", where,
                        kern::cell_name(c.last_row, c.last_col), c.grid_area));
    case Crossed::stored_cells:
      refuse(workbook, kCells, s.cells, tv::format("sheet part {} stores {} cells or more", where, c.cells));
    case Crossed::strings:
      refuse(workbook, kCells, s.cells, tv::format("part {} holds {} shared strings or more", where, c.strings));
    case Crossed::string_bytes:
      refuse(workbook, kBytes, s.bytes,
             tv::format("the shared strings of part {} hold {} bytes of text or more", where, c.string_bytes));
    case Crossed::elements:
      refuse(workbook, kCells, s.cells,
             tv::format("part {} holds {} elements or more{}", where, c.elements, elements_bound(format, s)));
    case Crossed::sheets:
      refuse(workbook, kCells, s.cells, sheets_text(c.sheets, s));
    case Crossed::none:
      break;
  }
}

// A zip workbook (spreadsheetml or OpenDocument).  False when the file is
// not a zip archive the zipfile module opens.
bool check_zip(py::handle file_path, const std::string& workbook, const Settings& s) {
  py::object zf;
  if (!guarded([&] { zf = zipfile_mod.attr("ZipFile")(file_path); })) return false;
  struct Closer {
    py::object& zf;
    ~Closer() {
      if (!zf) return;
      py::error_scope keep;  // an error in flight stays the one raised
      PyObject* r = PyObject_CallMethod(zf.ptr(), "close", nullptr);
      if (r == nullptr) PyErr_Clear();
      Py_XDECREF(r);
    }
  } closer{zf};

  py::list infos = zf.attr("infolist")();
  int64_t inflated = 0;
  bool content = false, content_types = false;
  for (auto info : infos) {
    inflated = std::min(kern::kHuge, inflated + std::min(kern::kHuge, as_int(info.attr("file_size"))));
    const std::string name = tv::utf8_lossless(info.attr("filename"));
    content |= name == "content.xml";
    content_types |= name == "[Content_Types].xml";
  }
  if (inflated > s.bytes) refuse(workbook, kBytes, s.bytes, tv::format("its parts inflate to {} bytes", inflated));

  const PartFormat format = content && !content_types ? PartFormat::opendocument : PartFormat::spreadsheetml;
  int64_t cells = 0, strings = 0, elements = 0, sheets = 0;
  for (auto info : infos) {
    if (tv::truthy(info.attr("is_dir")())) continue;
    const std::string name = tv::utf8_lossless(info.attr("filename"));
    kern::PartCounts c = scan_member(zf, info, format, s, cells);
    const kern::PartLimits limits = part_limits(format, s);
    Crossed what = kern::crossed(c, format, limits);
    if (what != Crossed::none) refuse_part(workbook, name, c, what, format, s);
    cells = std::min(kern::kHuge, cells + std::max(c.grid_total, c.cells));
    strings = std::min(kern::kHuge, strings + c.strings);
    elements = std::min(kern::kHuge, elements + c.elements);
    sheets = std::min(kern::kHuge, sheets + c.sheets);
    if (cells > s.cells)
      refuse(workbook, kCells, s.cells, tv::format("its sheets span {} cells or more in all", cells));
    if (strings > s.cells) refuse(workbook, kCells, s.cells, tv::format("it holds {} shared strings or more", strings));
    if (elements > limits.max_elements) {
      refuse(workbook, kCells, s.cells,
             tv::format("its parts hold {} elements or more{}", elements, elements_bound(format, s)));
    }
    if (sheets > limits.max_sheets) refuse(workbook, kCells, s.cells, sheets_text(sheets, s));
  }
  return true;
}

// An .xls file (an OLE2 compound document): its size, then the grid of
// each sheet as xlrd reads it with ragged rows (every row as long as its
// cells), one sheet in memory at a time.
void check_xls(py::handle file_path, const std::string& workbook, const Settings& s) {
  if (!is_path(file_path)) return;
  std::string magic;
  int64_t size = 0;
  if (!guarded([&] {
        py::object f = tv::builtins.attr("open")(file_path, "rb");
        magic = py::bytes(f.attr("read")(8));
        f.attr("close")();
        size = as_int(os_mod.attr("path").attr("getsize")(file_path));
      })) {
    return;
  }
  static constexpr std::array<unsigned char, 8> kOle2 = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (magic.size() != kOle2.size() || std::memcmp(magic.data(), kOle2.data(), kOle2.size()) != 0) return;
  if (size > s.bytes) refuse(workbook, kBytes, s.bytes, tv::format("the file holds {} bytes", size));

  // The global records, before xlrd unpacks its shared strings.
  const std::string name = tv::fs_bytes(file_path);
  const int64_t max_sheets = part_limits(PartFormat::spreadsheetml, s).max_sheets;
  kern::XlsCounts counts;
  if (name.find('\0') == std::string::npos) {
    py::gil_scoped_release nogil;
    counts = kern::count_xls(name, s.cells, max_sheets);
  }
  if (counts.sheets > max_sheets) refuse(workbook, kCells, s.cells, sheets_text(counts.sheets, s));
  if (counts.strings > s.cells) {
    refuse(workbook, kCells, s.cells, tv::format("it holds {} shared strings or more", counts.strings));
  }
  if (counts.strings + counts.runs > s.cells) {
    refuse(workbook, kCells, s.cells,
           tv::format("its shared strings hold {} strings and formatting runs or more", counts.strings + counts.runs));
  }

  py::object book;
  if (!guarded([&] {
        py::module_ xlrd = tv::import("xlrd");
        book = xlrd.attr("open_workbook")(file_path, py::arg("on_demand") = true, py::arg("ragged_rows") = true);
      })) {
    return;  // no xlrd, or a file it cannot read: pandas reports it
  }
  int64_t total = 0;
  std::string sheet;
  int64_t area = 0;
  bool over_sheet = false, over_total = false;
  guarded([&] {
    const int64_t n = as_int(book.attr("nsheets"));
    for (int64_t i = 0; i < n && !over_sheet && !over_total; ++i) {
      py::object sh = book.attr("sheet_by_index")(i);
      area = kern::saturating_area(as_int(sh.attr("nrows")), as_int(sh.attr("ncols")));
      sheet = tv::repr(sh.attr("name"));
      book.attr("unload_sheet")(i);
      total = std::min(kern::kHuge, total + area);
      over_sheet = area > s.cells;
      over_total = total > s.cells;
    }
  });
  guarded([&] { book.attr("release_resources")(); });
  if (over_sheet) refuse(workbook, kCells, s.cells, tv::format("the raw grid of sheet {} spans {} cells", sheet, area));
  if (over_total) refuse(workbook, kCells, s.cells, tv::format("its sheets span {} cells or more in all", total));
}

}  // namespace

void _check_workbook_limits(py::handle file_path) {
  const Settings s = settings();
  const std::string workbook = workbook_text(file_path);
  if (!check_zip(file_path, workbook, s)) check_xls(file_path, workbook, s);
}

void bind_limits(py::module_& m) {
  m.attr(kCells) = py::int_(2'000'000);
  m.attr(kBytes) = py::int_(256 * 1024 * 1024);
  tv::def(
      m, "_check_workbook_limits", tv::Signature({tv::arg("file_path")}, "None"),
      [](tv::Args& a) -> py::object {
        _check_workbook_limits(a[0]);
        return py::none();
      },
      "Refuse a workbook that a full load would blow up, before any load: ValueError naming\n"
      "EXCEL_MAX_UNCOMPRESSED when its zip parts inflate past it (from the zip directory) or\n"
      "its shared strings hold more text, and naming EXCEL_MAX_CELLS when a sheet's raw grid\n"
      "(last row x last column), one of its merged areas, their sum, its hyperlinked ranges,\n"
      "its stored cells, the shared strings or all sheets together pass it, when the other\n"
      "parts (styles, defined names, comments, drawings) hold more than one element per 10\n"
      "of its cells (at least 10000), or the workbook more than one sheet per 2000 of them.\n"
      "The sheet XML is streamed, never trusted for its declared dimension.  OpenDocument\n"
      "tables count their repeated rows and columns as pandas' reader writes them out;\n"
      ".xls files are checked by size and by each sheet's grid.  Anything the loaders cannot\n"
      "open passes, for them to report.");
}

}  // namespace encoder
