// A workbook path that openpyxl reads, converting other Excel formats into
// a temporary .xlsx, and the removal of those temporary copies.
#include <cctype>
#include <filesystem>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "utils.hpp"

namespace excel_utils {

namespace {

namespace fs = std::filesystem;

tv::LazyModule tempfile_mod("tempfile");
tv::Logger log("tarvello.collection.excel.utils");

// Temporary directories made by get_compatible_excel_path, per calling
// thread: the driver asks for the path and cleans up on one thread, so one
// call's clean-up never removes a copy that another call is still reading.
// Only touched with the GIL held.
std::unordered_map<std::thread::id, std::vector<fs::path>>& temp_dirs() {
  static auto* dirs = new std::unordered_map<std::thread::id, std::vector<fs::path>>();
  return *dirs;
}

bool openpyxl_reads(fs::path suffix_path) {
  std::string suffix = suffix_path.string();
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return suffix == ".xlsx" || suffix == ".xlsm" || suffix == ".xltx" || suffix == ".xltm";
}

void remove_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) log.warning("Could not remove temporary directory {}: {}", dir.string(), ec.message());
}

// Every sheet's cells, as pandas reads them (values, no header), written to
// one .xlsx workbook.
void convert(py::handle source, const fs::path& target) {
  py::dict sheets =
      tv::pandas.attr("read_excel")(source, py::arg("sheet_name") = py::none(), py::arg("header") = py::none());
  py::object writer = tv::pandas.attr("ExcelWriter")(tv::text(target.string()), py::arg("engine") = "openpyxl");
  try {
    for (auto item : sheets) {
      item.second.attr("to_excel")(writer, py::arg("sheet_name") = item.first, py::arg("header") = false,
                                   py::arg("index") = false);
    }
  } catch (py::error_already_set&) {
    try {
      writer.attr("close")();
    } catch (py::error_already_set&) {
    }
    throw;
  }
  writer.attr("close")();
}

py::object compatible_path(py::handle path_excel) {
  fs::path source(tv::fs_bytes(path_excel));
  if (openpyxl_reads(source.extension())) return py::reinterpret_borrow<py::object>(path_excel);
  // The readers of the other formats load every sheet whole.
  tv::sibling("tarvello.collection.excel.encoder").attr("_check_workbook_limits")(path_excel);
  fs::path dir(tv::fs_bytes(tempfile_mod.attr("mkdtemp")(py::arg("prefix") = "tarvello_excel_")));
  fs::path target = dir / (source.stem().string() + ".xlsx");
  auto discard = tv::on_exit([&] { remove_dir(dir); });
  convert(path_excel, target);
  discard.release();  // kept until cleanup_temp_files
  temp_dirs()[std::this_thread::get_id()].push_back(dir);
  log.info("Converted {} to {}", source.string(), target.string());
  return tv::text(target.string());
}

void cleanup() {
  auto& all = temp_dirs();
  auto mine = all.find(std::this_thread::get_id());
  if (mine == all.end()) return;
  std::vector<fs::path> dirs = std::move(mine->second);
  all.erase(mine);
  for (const auto& dir : dirs) remove_dir(dir);
}

}  // namespace

void bind_workbook(py::module_& m) {
  tv::def(
      m, "get_compatible_excel_path", tv::Signature({tv::arg("path_excel").ann("str")}, "str"),
      [](tv::Args& a) -> py::object { return compatible_path(a[0]); },
      "A path openpyxl can open: .xlsx, .xlsm, .xltx and .xltm paths unchanged, any other "
      "workbook checked against the encoder's EXCEL_MAX_CELLS and EXCEL_MAX_UNCOMPRESSED, "
      "then converted (values of every sheet) into a .xlsx of the same stem in a new "
      "temporary directory that cleanup_temp_files removes.");
  tv::def(
      m, "cleanup_temp_files", tv::Signature({}, "None"),
      [](tv::Args&) -> py::object {
        cleanup();
        return py::none();
      },
      "Removes the temporary workbook copies that get_compatible_excel_path made on this "
      "thread.");
}

}  // namespace excel_utils
