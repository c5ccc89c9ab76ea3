// Values between the two processes: tagged JSON, tables as Arrow IPC files.
#include "code/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "code/kernels/arrow_bounds.hpp"

namespace library::sandbox {

// Turns a value into something JSON can carry. Plain scalars go as they are, everything else as a
// one-key dict whose key names the type, except a Series, which carries its name as a second key.
// decode reverses this.
py::object Encoder::encode(py::handle v) {
  PyObject* o = v.ptr();
  // bool is a subclass of int, so it must be caught here; the PyLong_Check branch below would turn
  // True into 1.
  if (o == Py_None || PyBool_Check(o) || PyUnicode_CheckExact(o)) return py::reinterpret_borrow<py::object>(v);
  if (PyLong_Check(o)) return py::reinterpret_steal<py::object>(PyNumber_Long(o));
  if (PyFloat_Check(o)) return py::float_(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) return py::str(v);
  if (py::isinstance(v, tv::pandas.attr("DataFrame"))) return tagged("table", write_table(v));
  if (py::isinstance(v, tv::pandas.attr("Series"))) {
    py::dict t;
    // The column gets the fixed name "values" so that decode can find it. The real name travels
    // separately and encoded, since it may be None or a tuple.
    t["series"] = write_table(v.attr("to_frame")(py::arg("name") = "values"));
    t["name"] = encode(v.attr("name"));
    return t;
  }
  if (py::isinstance(v, tv::numpy.attr("generic")) && !py::isinstance(v, tv::numpy.attr("object_")))
    return encode(v.attr("item")());
  if (PyBytes_Check(o)) return tagged("bytes", v.attr("hex")());
  DepthGuard depth(" while sending a value to the code sandbox");
  if (PyList_Check(o) || PyTuple_Check(o)) {
    py::list items;
    for (py::handle item : v) items.append(encode(item));
    return tagged(PyList_Check(o) ? "list" : "tuple", items);
  }
  if (PyDict_Check(o)) {
    // A list of pairs, because JSON object keys can only be strings: {1: "a"} goes as {"dict":
    // [[1, "a"]]} and keeps its integer key and its order.
    py::list pairs;
    for (auto item : py::reinterpret_borrow<py::dict>(v))
      pairs.append(py::make_tuple(encode(item.first), encode(item.second)));
    return tagged("dict", pairs);
  }
  // write_request catches this and names the argument that held the value.
  throw Unsendable{tv::str(py::type::handle_of(v).attr("__name__"))};
}

// Numbers its files from count_, so each table of one encoder gets its own path, and returns that
// path as the payload for the tag.
py::object Encoder::write_table(py::handle df) {
  std::string path = dir_ + "/table_" + std::to_string(count_++) + ".arrow";
  py::object table;
  try {
    table = pa_module.attr("Table").attr("from_pandas")(df);
  } catch (py::error_already_set& e) {
    // Only ordinary exceptions mean the table can't be converted; KeyboardInterrupt and the like
    // pass through.
    if (!e.matches(PyExc_Exception)) throw;
    throw Unsendable{"table (" + tv::str(e.value()) + ")"};
  }
  pa_feather.attr("write_feather")(table, path, py::arg("compression") = "uncompressed");
  return py::str(path);
}

py::object Encoder::tagged(const char* tag, py::handle payload) {
  py::dict t;
  t[tag] = payload;
  return t;
}

[[noreturn]] void malformed_response() {
  tv::runtime_error("Code execution failed: the sandbox sent a malformed response");
}

py::object table_from(py::handle source, bool threads) {
  py::object table = pa_feather.attr("read_table")(source, py::arg("use_threads") = threads);
  // The full check looks at the buffers' contents, offsets included, before to_pandas relies on
  // them.
  table.attr("validate")(py::arg("full") = true);
  return table.attr("to_pandas")(py::arg("use_threads") = threads);
}

ChildFile::ChildFile(const std::string& dir, const std::string& name) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return;
  open_in(dfd, name);
  ::close(dfd);
}
ChildFile::ChildFile(int dfd, const std::string& name) { open_in(dfd, name); }

ChildFile::~ChildFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Reads by position, leaving the descriptor's own offset alone. With a cap of 100000 the first
// pread asks for 65536 bytes and the next for at most 34464. The result is shorter than the cap
// when the file ends or a read fails.
std::string ChildFile::read(uint64_t offset, size_t cap) const {
  std::string out;
  char buf[65536];
  while (out.size() < cap) {
    const ssize_t got = ::pread(fd_, buf, std::min(sizeof buf, cap - out.size()), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
    offset += static_cast<uint64_t>(got);
  }
  return out;
}

void ChildFile::open_in(int dfd, const std::string& name) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
  // from hanging the host.
  fd_ = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const int err = errno;
  if (fd_ < 0) {
    // The two are kept apart because read_response takes a missing response as a snippet that
    // ended early, but a refused one as malformed.
    state_ = err == ENOENT ? missing : refused;
    return;
  }
  struct stat st{};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
  size_ = static_cast<uint64_t>(st.st_size);
  state_ = ok;
}

namespace {

// The name goes to openat, where a slash or ".." could lead out of the directory, and a NUL would
// cut the name short at c_str().
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

py::object exchange_table(const Exchange& ex, const std::string& name) {
  if (!plain_file_name(name)) malformed_response();
  // A name met again is the table already read: the same frame, counted once.
  if (const auto known = ex.tables.find(name); known != ex.tables.end()) return known->second;
  std::optional<ChildFile> opened;
  if (ex.dir_fd >= 0)
    opened.emplace(ex.dir_fd, name);
  else
    opened.emplace(ex.dir, name);
  const ChildFile& f = *opened;
  if (f.state() != ChildFile::ok) malformed_response();
  const uint64_t limit = ex.limit;
  if (f.size() > limit) {
    // Tells raise_reported to let this error through instead of replacing it with the
    // malformed-response one.
    ex.refused = true;
    tv::runtime_error(tv::format("Code execution failed: the result of {} bytes exceeds CODE_RESULT_LIMIT ({} bytes)",
                                 f.size(), limit));
  }
  // What its batches declare and what converting them builds, before
  // anything is read: the child writes uncompressed, and a tiny file may
  // declare rows by the billion.
  kern::ArrowFootprint need;
  {
    py::gil_scoped_release nogil;
    need = kern::arrow_footprint(f.fd(), f.size());
  }
  if (need.state != kern::ArrowFootprint::ok) malformed_response();
  // One total over every table of the response.
  const uint64_t total = need.bytes > UINT64_MAX - ex.taken ? UINT64_MAX : ex.taken + need.bytes;
  if (total > ex.memory) {
    ex.refused = true;
    tv::runtime_error(
        tv::format("Code execution failed: the result would take {} bytes in memory, past CODE_MEMORY_LIMIT ({} bytes)",
                   total, ex.memory));
  }
  ex.taken = total;
  // The descriptor, not the name: the file checked is the file read.
  py::object frame = table_from(py::str("/proc/self/fd/" + std::to_string(f.fd())));
  ex.tables.emplace(name, frame);
  return frame;
}

// Without confine, table references are read as given and nothing is counted. With it, tables must
// lie in the exchange directory and containers draw on a shared budget of elements.
py::object decode(py::handle v, const Exchange* confine) {
  PyObject* o = v.ptr();
  if (!PyDict_Check(o)) return py::reinterpret_borrow<py::object>(v);
  DepthGuard depth(" while reading a value from the code sandbox");
  py::dict t = py::reinterpret_borrow<py::dict>(v);
  auto count = [&](py::handle items) {
    if (!confine) return;
    const Py_ssize_t n = PyObject_Length(items.ptr());
    if (n < 0) throw py::error_already_set();
    // The extra one makes empty containers cost something too: [[], []] takes 3 for the outer list
    // and 1 for each inner one, 5 in all.
    if (static_cast<size_t>(n) + 1 > confine->elements) malformed_response();
    confine->elements -= static_cast<size_t>(n) + 1;
  };
  auto table = [&](py::handle ref) -> py::object {
    if (!confine) return table_from(ref, false);
    if (!PyUnicode_Check(ref.ptr())) malformed_response();
    const std::string path = tv::utf8(ref);
    const std::string head = confine->dir + "/";
    // Only the text after the directory is used, and exchange_table checks it again, so a path
    // into a subdirectory is refused as well.
    if (path.compare(0, head.size(), head) != 0) malformed_response();
    return exchange_table(*confine, path.substr(head.size()));
  };
  if (t.contains("table")) return table(t["table"]);
  if (t.contains("series")) {
    py::object frame = table(t["series"]);
    return frame["values"].attr("rename")(decode(t["name"], confine));
  }
  if (t.contains("bytes")) return tv::builtins.attr("bytes").attr("fromhex")(t["bytes"]);
  if (t.contains("list") || t.contains("tuple")) {
    py::list items;
    py::object all = t.contains("list") ? t["list"] : t["tuple"];
    count(all);
    for (py::handle item : all) items.append(decode(item, confine));
    if (t.contains("tuple")) return py::tuple(items);
    return items;
  }
  if (t.contains("dict")) {
    py::dict out;
    count(t["dict"]);
    // When two pairs decode to equal keys, the later value wins.
    for (py::handle pair : t["dict"]) out[decode(pair[py::int_(0)], confine)] = decode(pair[py::int_(1)], confine);
    return out;
  }
  // encode tags every dict it sends, so one without a known tag can't be a plain value.
  tv::runtime_error("Code execution failed: the sandbox sent a malformed value");
}

// An unopenable file and an empty one both give an empty string; only found tells them apart.
std::string read_text(const std::string& path, bool* found) {
  std::ifstream in(path, std::ios::binary);
  *found = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) tv::runtime_error("Code execution failed: cannot write " + path);
}

// Python's json writes NaN and infinities as bare tokens outside strict JSON, so the reader must
// accept them, as json.loads does.
std::string dumps(py::handle v) { return tv::utf8(json_module.attr("dumps")(v)); }

}  // namespace library::sandbox
