// The link directory of a time-partitioned input: one symbolic link per
// listed file, kept in step with the listing on every build.
#include <unordered_map>

#include "wrapper.hpp"

namespace wrapper {

void reconcile_group_links(py::handle group_dir, py::handle shared_dir, const std::vector<std::string>& names) {
  static tv::LazyModule os("os");
  static tv::LazyModule os_path("os.path");
  path_of(group_dir).attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

  // Wanted links: listed name -> fully resolved path of its existing source.
  std::unordered_map<std::string, py::object> wanted;
  std::vector<std::string> order;
  py::object shared = path_of(shared_dir);
  for (const auto& name : names) {
    py::object source = shared.attr("__truediv__")(tv::text(name));
    if (!tv::path_exists(source)) continue;  // a missing file gets no link
    if (wanted.emplace(name, os_path.attr("realpath")(source)).second) order.push_back(name);
  }

  // Links of names no longer listed, dangling links and links to another
  // target go; regular files and directories are never touched.
  py::object group_text = tv::to_str(os.attr("fspath")(group_dir));
  py::list entries = os.attr("listdir")(group_text);
  for (auto entry : entries) {
    py::object link = os_path.attr("join")(group_text, entry);
    if (!tv::truthy(os_path.attr("islink")(link))) continue;
    auto it = wanted.find(tv::utf8(entry));
    bool keep = it != wanted.end() && py::object(os.attr("readlink")(link)).equal(it->second);
    if (!keep) os.attr("unlink")(link);
  }

  for (const auto& name : order) {
    py::object link = os_path.attr("join")(group_text, tv::text(name));
    if (tv::truthy(os_path.attr("lexists")(link))) continue;  // a correct link, or a regular file
    os.attr("symlink")(wanted.at(name), link);
  }
}

}  // namespace wrapper
