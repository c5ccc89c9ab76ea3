// MetadataResult._to_markdown: the markdown statistics report.
#include "metadata.hpp"

namespace metadata {

namespace {

// Counted over all datasets together, not per dataset.
constexpr long MAX_FIELD_NUMBER = 100;
// Measured in characters, not bytes.
constexpr long MAX_UNIQUES_TEXT = 150;

// format(v, ""): the default text form.
py::str text_of(py::handle v) {
  // Returns a new reference, which is taken over below; null means a Python error is pending.
  PyObject* r = PyObject_Format(v.ptr(), nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(r);
}

py::object first_partition_field(py::handle fields) {
  py::str wanted("__partition__");
  for (auto f : fields) {
    py::object name = f.attr("name");
    if (PyUnicode_Check(name.ptr()) && name.equal(wanted)) return py::reinterpret_borrow<py::object>(f);
  }
  return py::none();
}

// Writes one block per record: a heading, an optional extraction hint and partition note, then the
// field table. The table has seven columns when detailed and three otherwise. No records at all
// gives an empty text.
py::object to_markdown(tv::Args& a) {
  py::object self = a[0];
  py::object user_message = a[1];
  bool detailed = tv::truthy(a[2]);
  py::list records(self.attr("data").attr("values")());
  if (py::len(records) == 0) return py::str("");

  long total_fields = 0;
  for (auto r : records) total_fields += static_cast<long>(py::len(r.attr("fields")));
  // Filtering needs more than 100 fields, the short form and a non-empty message: 101 fields with
  // a message are filtered, 100 are not.
  bool should_filter = total_fields > MAX_FIELD_NUMBER && !detailed && tv::truthy(user_message);
  py::object message = should_filter ? user_message.attr("lower")() : py::str("");

  py::module_ re = py::module_::import("re");
  py::object escape = re.attr("escape"), search = re.attr("search");
  py::str bar(" | ");
  py::str empty("");

  py::list lines;
  for (auto record : records) {
    py::object fields = record.attr("fields");
    py::object partition = first_partition_field(fields);
    // Both are set only when a partition field exists, so later uses must stay under the same
    // test.
    py::object count, label;
    py::list parts;
    parts.append(py::str("dataId=") + text_of(record.attr("id")));
    parts.append(text_of(record.attr("name")));
    if (!partition.is_none()) {
      py::object dc = partition.attr("distinct_count");
      // A count of 0 or below, such as the default -1, is shown as "?". With 12 distinct values
      // and the units "day", the heading says "partitioned: 12 days".
      const bool gt = tv::compare(dc, py::int_(0), Py_GT);
      count = gt ? py::object(text_of(dc)) : py::object(py::str("?"));
      py::object units = partition.attr("units");
      label = tv::truthy(units) ? py::object(text_of(units)) : py::object(py::str("partition"));
      parts.append(py::str("partitioned: ") + count + py::str(" ") + label + py::str("s"));
    }
    lines.append(py::str("=== Data (") + py::str(" ; ").attr("join")(parts) + py::str(") ==="));

    py::object info = record.attr("info");
    if (tv::truthy(info) && tv::truthy(info.attr("get")("extract_with"))) {
      lines.append(info[py::str("extract_with")]);
    }
    if (!partition.is_none()) {
      lines.append(py::str("This dataset has ") + count +
                   py::str(" partitions indexed by the __partition__ field (represents ") + label +
                   py::str("). Use __partition__ on the time channel to animate across partitions."));
    }
    if (detailed) {
      lines.append(py::str("| ID | NAME | TYPE | MIN | MAX | DISTINCT_COUNT | UNIQUES_VALUES |"));
      lines.append(py::str("| --- | --- | --- | --- | --- | --- | --- |"));
    } else {
      lines.append(py::str("| ID | NAME | TYPE |"));
      lines.append(py::str("| --- | --- | --- |"));
    }
    for (auto f : fields) {
      // Keeps the fields whose name occurs in the message as a whole word, ignoring case: "age"
      // matches "show age" but not "average". The name is escaped so that characters like "." or
      // "(" are taken literally. A dataset with no matching field still gets its heading and table
      // header.
      if (should_filter) {
        py::object pattern = py::str("\\b") + escape(f.attr("name").attr("lower")()) + py::str("\\b");
        if (search(pattern, message).is_none()) continue;
      }
      if (detailed) {
        py::object lo = f.attr("min_value"), hi = f.attr("max_value");
        py::object dc = f.attr("distinct_count");
        py::object uniques = tv::to_str(f.attr("uniques"));
        if (PyUnicode_GetLength(uniques.ptr()) > MAX_UNIQUES_TEXT) {
          // Cuts to 150 characters and adds 4, so a shortened cell is 154 characters long.
          uniques = uniques[py::slice(py::none(), py::int_(MAX_UNIQUES_TEXT), py::none())];
          uniques = uniques + py::str("...]");
        }
        py::list cells;
        cells.append(text_of(f.attr("id")));
        cells.append(text_of(f.attr("name")));
        cells.append(text_of(f.attr("data_type")));
        cells.append(lo.is_none() ? empty : text_of(lo));
        cells.append(hi.is_none() ? empty : text_of(hi));
        // -1 stands for an unknown count and leaves the cell blank; a real 0 is printed.
        cells.append(dc.equal(py::int_(-1)) ? empty : text_of(dc));
        cells.append(uniques);
        lines.append(bar.attr("join")(cells));
      } else {
        lines.append(py::str("| ") + text_of(f.attr("id")) + bar + text_of(f.attr("name")) + bar +
                     text_of(f.attr("data_type")) + py::str(" |"));
      }
    }
    // The blank line separates datasets; the final strip removes the one after the last.
    lines.append(empty);
  }
  return py::str("\n").attr("join")(lines).attr("strip")();
}

}  // namespace

py::object markdown_method() {
  return tv::function(
      "tarvello.metadata", "MetadataResult._to_markdown",
      tv::Signature({tv::arg("self"), tv::arg("user_message").ann("str"), tv::arg("detailed").ann("bool")}, "str"),
      to_markdown, "The statistics as a markdown report, one table per dataset.");
}

}  // namespace metadata
