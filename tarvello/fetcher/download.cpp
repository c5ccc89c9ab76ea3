// fetch_url: one streamed GET into a file of the destination directory.
//
// The body goes to a temporary sibling file and is moved into place only
// once it is complete, so a failed or oversized download never leaves a
// partial file and never touches an earlier file of the same name.
#include <cerrno>
#include <chrono>
#include <optional>

#include "fetcher.hpp"
#include "kernels/deadline.hpp"

namespace fetcher {

namespace {

constexpr long kChunkSize = 8192;
constexpr long kMegabyte = 1048576;

bool designates_directory(py::handle name) {
  std::string n = tv::utf8(name);
  return n.empty() || n == "." || n == "..";
}

// A cleaned name that could only designate the directory or its parent is
// no name at all.
py::object cleaned(py::handle candidate) {
  if (candidate.is_none() || !tv::truthy(candidate)) return py::none();
  py::object name = tv::own_attr("sanitize_filename")(candidate);
  if (designates_directory(name)) return py::none();
  return name;
}

py::object choose_name(py::handle url, py::handle filename, py::handle headers, py::handle dest_dir) {
  if (!filename.is_none() && tv::truthy(filename)) {
    py::object name = tv::own_attr("sanitize_filename")(filename);
    if (designates_directory(name)) {
      // The caller's own name cleans down to the directory itself.
      py::object target = tv::own_attr("safe_path")(dest_dir.attr("joinpath")(name));
      tv::raise_os_error(EISDIR, tv::to_str(target));
    }
    return name;
  }
  py::object name = cleaned(filename_from_content_disposition(headers.attr("get")("Content-Disposition")));
  if (name.is_none()) name = cleaned(filename_from_url(url));
  if (name.is_none()) {
    name = tv::text("url_data") + infer_extension(headers.attr("get")("Content-Type"));
    name = tv::own_attr("sanitize_filename")(name);
  }
  return name;
}

py::object format_word(py::handle name) {
  static PyObject* pure = py::object(py::module_::import("pathlib").attr("PurePosixPath")).release().ptr();
  py::object suffix = py::reinterpret_borrow<py::object>(pure)(name).attr("suffix");
  py::object word = suffix[py::slice(1, std::nullopt, std::nullopt)].attr("upper")();
  if (!tv::truthy(word)) return tv::text("CSV");
  return word;
}

void close_quietly(py::handle response) {
  try {
    response.attr("close")();
  } catch (py::error_already_set&) {
  }
}

// Moves the finished file into place; returns the path it took.
py::object place(tvk::AtomicFile& part, py::handle dest_dir, py::handle name, py::handle target,
                 const Placement& placement) {
  if (placement.replace_any) {
    if (tvk::OsError e = part.commit(tv::fs_bytes(target), tvk::Placement::replace)) {
      tv::raise_os_error(e.code, tv::to_str(target));
    }
    return py::reinterpret_borrow<py::object>(target);
  }
  py::object safe_path = tv::own_attr("safe_path");
  py::object stem, suffix;
  py::object candidate = py::reinterpret_borrow<py::object>(target);
  for (int n = 1;; ++n) {
    if (!placement.own.is_none() && candidate.equal(placement.own)) {
      if (tvk::OsError e = part.commit(tv::fs_bytes(candidate), tvk::Placement::replace)) {
        tv::raise_os_error(e.code, tv::to_str(candidate));
      }
      return candidate;
    }
    int err = part.commit(tv::fs_bytes(candidate), tvk::Placement::no_replace).code;
    if (err == 0) return candidate;
    if (err != EEXIST && err != ENOTEMPTY && err != EISDIR) tv::raise_os_error(err, tv::to_str(candidate));
    if (n > 10000) tv::raise_os_error(EEXIST, tv::to_str(target));
    if (!stem) {
      py::object pure = tv::own_attr("Path")(name);
      stem = pure.attr("stem");
      suffix = pure.attr("suffix");
    }
    py::object free_name = py::str("{}_{}{}").format(stem, n, suffix);
    candidate = safe_path(dest_dir, free_name);
  }
}

}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

// Seconds left of the DOWNLOAD_DEADLINE counted from `started`.
double seconds_left(const py::object& deadline, Clock::time_point started) {
  const double total = deadline.cast<double>();
  return total - std::chrono::duration<double>(Clock::now() - started).count();
}

[[noreturn]] void deadline_exceeded(const py::object& deadline) {
  PyErr_SetString(tv::own_attr("requests").attr("exceptions").attr("Timeout").ptr(),
                  ("Download exceeded the deadline of " + tv::str(deadline) + " seconds.").c_str());
  throw py::error_already_set();
}

// The socket under a streamed response, or -1 when it cannot be had.
int socket_of(const py::object& response) {
  try {
    return response.attr("raw").attr("fileno")().cast<int>();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return -1;
  }
}

}  // namespace

py::tuple download(py::handle url, py::handle dest_dir_arg, py::handle filename, py::handle timeout,
                   const Placement& placement) {
  const Clock::time_point started = Clock::now();
  const py::object deadline = tv::own_attr("DOWNLOAD_DEADLINE");
  py::object safe_path = tv::own_attr("safe_path");
  py::object dest_dir = safe_path(tv::own_attr("Path")(dest_dir_arg));
  dest_dir.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

  py::object response =
      tv::own_attr("requests").attr("get")(url, py::arg("stream") = true, py::arg("timeout") = timeout);
  py::object target, fmt;
  long long downloaded = 0;
  bool size_exceeded = false;
  tvk::AtomicFile part;  // on a failure the temporary file goes with it
  {
    auto close = tv::on_exit([&] { close_quietly(response); });
    response.attr("raise_for_status")();
    py::object headers = response.attr("headers");
    py::object name = choose_name(url, filename, headers, dest_dir);
    fmt = format_word(name);
    // Even a name the server picked can only lead inside the directory.
    target = safe_path(dest_dir, name);

    if (int err = part.open(tv::fs_bytes(target)).code) tv::raise_os_error(err, tv::to_str(dest_dir));
    const py::object cap = tv::own_attr("MAX_DOWNLOAD_SIZE");
    if (seconds_left(deadline, started) <= 0) deadline_exceeded(deadline);
    // A server that trickles its body never trips the per-read time-out;
    // the watchdog ends the transfer at the deadline whatever it sends.
    std::optional<kern::SocketDeadline> watchdog;
    if (int fd = socket_of(response); fd >= 0) watchdog.emplace(fd, seconds_left(deadline, started));
    py::object chunks = response.attr("iter_content")(py::arg("chunk_size") = kChunkSize);
    try {
      for (py::handle chunk : py::iter(chunks)) {
        if (seconds_left(deadline, started) <= 0) deadline_exceeded(deadline);
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
        downloaded += size;
        py::int_ count(downloaded);
        const bool over = tv::compare(count, cap, Py_GT);
        if (over) {
          size_exceeded = true;
          break;
        }
        int err;
        {
          py::gil_scoped_release unlocked;
          err = part.write(std::string_view(data, static_cast<size_t>(size))).code;
        }
        if (err) tv::raise_os_error(err, tv::to_str(target));
      }
    } catch (py::error_already_set& e) {
      // A read cut short by the watchdog surfaces as a protocol error.
      if (watchdog && watchdog->fired() && e.matches(PyExc_Exception)) deadline_exceeded(deadline);
      throw;
    }
    if (watchdog && watchdog->fired()) deadline_exceeded(deadline);
    watchdog.reset();
    if (size_exceeded) {
      part.discard();
      py::object megabytes =
          py::reinterpret_steal<py::object>(PyNumber_FloorDivide(cap.ptr(), py::int_(kMegabyte).ptr()));
      if (!megabytes) throw py::error_already_set();
      tv::value_error("Download exceeds " + tv::str(megabytes) + "MB limit.");
    }
    int err;
    {
      py::gil_scoped_release unlocked;
      err = part.flush().code;
    }
    if (err) tv::raise_os_error(err, tv::to_str(target));
    target = place(part, dest_dir, name, target, placement);
  }

  log().info("Downloaded {} -> {} ({} bytes, format={})", redacted(url), tv::str(target), downloaded, tv::str(fmt));
  return py::make_tuple(target, fmt);
}

namespace {

tv::Param timeout_param() {
  tv::Param p = tv::arg("timeout").ann("Tuple[int, int]");
  p.default_value = py::make_tuple(30, 120);
  return p;
}

}  // namespace

void bind_download(py::module_& m) {
  tv::def(
      m, "fetch_url",
      tv::Signature({tv::arg("url").ann("str"), tv::arg("dest_dir").ann("Union[str, Path]"),
                     tv::arg("filename").ann("Optional[str]").none(), timeout_param()},
                    "Tuple[Path, str]"),
      [](tv::Args& a) -> py::object { return download(a[0], a[1], a[2], a[3], Placement{}); },
      "Download `url` into `dest_dir` and return (path, format word).\n\n"
      "The name is `filename`, else the Content-Disposition name, else the last\n"
      "URL segment, else 'url_data' with the Content-Type's extension; it is\n"
      "cleaned and confined to the directory.  The body is streamed under the\n"
      "MAX_DOWNLOAD_SIZE cap and moved into place only when complete.");
}

}  // namespace fetcher
