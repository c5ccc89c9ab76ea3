// The first-generation tidying driver: the tables of every sheet by flood
// fill, one structure request and tidy rebuild per table (optional), Parquet
// cleaning, and the result keyed by sheet and table number.
#include <algorithm>
#include <memory>

#include "sheetkit.hpp"

namespace sheetkit {

namespace {

// Turns sheet grids into a dict of cleaned frames in three stages. tidy_all first collects the
// non-empty tables of every sheet as (sheet, index, frame) entries, then result_keys gives the
// entries their keys, and then process_table runs on each entry, in a thread pool when there are
// several. The key table is filled before any worker starts and is only read afterwards. A table
// that fails or ends up empty comes back as None, and a last pass puts an empty frame under its
// key.
constexpr size_t kMaxWorkers = 8;

constexpr const char* kTidyingFailed =
    "It seems that your excel file contains a table which was not in a tidy format, but the "
    "automatic tidying process failed. Please try to manually tidy your table (one column "
    "corresponds to one variable and one row corresponds to one observation) before uploading it "
    "again.";

std::string shape_text(py::handle df) { return text_of(df.attr("shape")); }

// The list() call makes a dict's key view print as a plain list.
std::string list_text(py::handle keys) { return text_of(tv::builtins.attr("list")(keys)); }

// "<sanitized sheet name>_table<index + 1>".
std::string table_key(py::handle sheet, int64_t index) {
  return tv::utf8(tv::own_attr("_sanitize_name")(sheet)) + "_table" + std::to_string(index + 1);
}

// Returns (frame, feedback) for ordinary failures too, so the caller can go on with the table as
// given. A falsy answer means no rebuild and leaves the feedback empty.
py::tuple tidied(py::handle df) {
  try {
    py::object answer = tv::own_attr("get_table_structure")(df);
    if (!tv::truthy(answer)) return py::make_tuple(df, "");
    return py::make_tuple(tv::own_attr("create_tidy_df")(df, answer), "");
  } catch (py::error_already_set& e) {
    // ImportError is a subclass of Exception, so it has to be tested first to get its own message.
    // Errors outside Exception, such as KeyboardInterrupt, are passed on.
    if (e.matches(PyExc_ImportError))
      return py::make_tuple(df, tv::text_lossless("Tidying not available: " + text_of(e.value())));
    if (e.matches(PyExc_Exception)) return py::make_tuple(df, kTidyingFailed);
    throw;
  }
}

// The key every entry is stored under: the table key, or, when an earlier
// entry already has it (sheet names that clean alike), the first free one
// of key_2, key_3, ...  Entries whose key cannot be formed have none.
using KeyTable = std::shared_ptr<py::dict>;  // (sheet name, index) -> key

// Walks the entries in order, so the first one keeps the plain key. If three sheets all clean to
// "x", their first tables get "x_table1", "x_table1_2" and "x_table1_3".
KeyTable result_keys(const py::list& entries) {
  auto keys = std::make_shared<py::dict>();
  py::set taken;
  for (auto entry : entries) {
    py::tuple info = py::reinterpret_borrow<py::tuple>(entry);
    std::string key;
    try {
      key = table_key(info[0], info[1].cast<int64_t>());
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // The entry stays out of the map; key_of then forms its key again, and the error surfaces
      // there.
      continue;
    }
    std::string unique = key;
    // Each candidate is checked against all keys given so far, so a suffixed key cannot collide
    // with an earlier entry's key either.
    for (int n = 2; taken.contains(tv::text(unique)); ++n) unique = key + "_" + std::to_string(n);
    py::str text = tv::text(unique);
    taken.add(text);
    (*keys)[py::make_tuple(info[0], info[1])] = text;
  }
  return keys;
}

// Looks up the key fixed by result_keys, suffix included; an id that is not in the map gets the
// plain table key.
py::object key_of(const KeyTable& keys, py::handle sheet, py::handle index) {
  py::tuple id = py::make_tuple(sheet, index);
  if (keys->contains(id)) return (*keys)[id];
  return tv::text(table_key(sheet, index.cast<int64_t>()));
}

// Catches ordinary errors per table, so one bad table does not stop the others. A pair with None
// stands for both an empty and a failed table.
py::object process_table(const KeyTable& keys, py::handle table_info, py::handle apply_tidying) {
  py::tuple info = py::reinterpret_borrow<py::tuple>(table_info);
  py::object sheet = info[0], index = info[1], frame = info[2];
  py::object key;
  // The key is formed inside the try block so that a failure there is also printed; key is then
  // still null, which the handler tests.
  try {
    key = key_of(keys, sheet, index);
    const std::string k = tv::utf8(key);
    say("Processing table '" + k + "' (shape: " + shape_text(frame) + ")");
    if (tv::truthy(apply_tidying)) {
      say("Applying tidying to '" + k + "'...");
      py::tuple result = tv::own_attr("_clean_excel_df_with_tidying")(frame);
      frame = result[0];
      py::object feedback = result[1];
      // Feedback is only printed; the returned pair does not carry it.
      if (tv::truthy(feedback)) say("Tidying feedback for '" + k + "': " + text_of(feedback));
    }
    if (is_empty_frame(frame)) {
      say("Table '" + k + "' is empty after tidying/processing");
      return py::make_tuple(key, py::none());
    }
    return py::make_tuple(key, tv::own_attr("_clean_dataframe_for_parquet")(frame));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // The addition gives the 1-based table number and works on the Python object, without a cast
    // that could fail inside the handler. PyNumber_Add returns a new reference, hence the steal,
    // and null on error.
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Add(index.ptr(), py::int_(1).ptr()));
    if (!number) throw py::error_already_set();
    say("Critical error processing table " + text_of(number) + " in sheet '" + text_of(sheet) +
        "': " + text_of(e.value()));
    // Without a key the table cannot be reported: the call fails.
    if (!key) throw;
    return py::make_tuple(key, py::none());
  }
}

py::object tidy_all(py::handle data_in, py::handle apply_tidying) {
  say("tidy_excel_data starting. Apply tidying: " + text_of(apply_tidying));
  py::object data = py::reinterpret_borrow<py::object>(data_in);
  if (py::isinstance(data, tv::pandas.attr("DataFrame"))) {
    say("tidy_excel_data received a single DataFrame. Converting to dict.");
    py::dict single;
    single["sheet1"] = data;
    data = single;
  }
  say("tidy_excel_data received data with sheets: " + list_text(data.attr("keys")()));

  py::list all_tables;
  for (auto item : data.attr("items")()) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    py::object sheet = pair[0], frame = pair[1];
    const std::string name = text_of(sheet);
    say("Processing sheet '" + name + "' with shape " + shape_text(frame));
    py::list tables = tv::own_attr("_find_tables_flood_fill")(frame);
    say("Found " + std::to_string(py::len(tables)) + " tables in sheet '" + name + "'");
    // The index counts every table found, skipped ones included: if the first of two tables is
    // empty, the second keeps index 1 and its key ends in "_table2".
    for (size_t i = 0; i < py::len(tables); ++i) {
      py::object table = tables[i];
      if (is_empty_frame(table)) {
        say("Skipping empty/small table " + std::to_string(i + 1) + " in sheet '" + name + "'");
        continue;
      }
      all_tables.append(py::make_tuple(sheet, i, table));
    }
  }
  const size_t count = py::len(all_tables);
  say("Total tables found: " + std::to_string(count));

  // Keys are settled here, before any task runs, because the suffixes depend on the order of the
  // entries and not on which worker finishes first.
  const KeyTable keys = result_keys(all_tables);
  py::object process = tv::function(
      MODULE, "tidy_excel_data.<locals>.process_single_table",
      tv::Signature({tv::arg("table_info").ann("tuple"), tv::arg("apply_tidying").ann("bool")}, "tuple"),
      [keys](tv::Args& a) -> py::object { return process_table(keys, a[0], a[1]); },
      "The outcome (key, cleaned frame or None) of one table entry (sheet name, index, frame).");

  py::dict result;
  // Dropping None outcomes leaves their keys absent, which is how the pass over all_tables below
  // finds them.
  auto store = [&](py::handle outcome) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(outcome);
    if (!pair[1].is_none()) result[pair[0]] = pair[1];
  };
  if (count > 1) {
    say("Using ThreadPoolExecutor for " + std::to_string(count) + " tables");
    // pool.map passes one item per call, so apply_tidying is bound beforehand.
    py::object task = tv::import("functools").attr("partial")(process, py::arg("apply_tidying") = apply_tidying);
    // Three tables get three workers, twenty get eight.
    py::object pool = tv::import("concurrent.futures")
                          .attr("ThreadPoolExecutor")(py::arg("max_workers") = std::min(count, kMaxWorkers));
    py::list outcomes;
    {
      // The guard shuts the pool down on an exception as well and waits for running tasks. list()
      // drains the map inside this scope, which gives the outcomes in entry order and raises a
      // task's error here.
      auto shutdown = tv::on_exit([&] { pool.attr("shutdown")(py::arg("wait") = true); });
      outcomes = tv::builtins.attr("list")(pool.attr("map")(task, all_tables));
    }
    for (auto outcome : outcomes) store(outcome);
  } else {
    // A count of 0 also takes this branch, and the loop then does nothing.
    say("Using sequential processing for single table");
    for (auto entry : all_tables) store(process(entry, apply_tidying));
  }

  // Every collected table ends up with a key in the result, so a caller sees an empty frame
  // instead of a missing table.
  for (auto entry : all_tables) {
    py::tuple info = py::reinterpret_borrow<py::tuple>(entry);
    py::object key = key_of(keys, info[0], info[1]);
    if (result.contains(key)) continue;
    say("Key '" + tv::utf8(key) + "' missing from result, providing empty fallback");
    result[key] = tv::pandas.attr("DataFrame")();
  }
  // The pass above adds a key per entry, so the result is empty only when no table was collected.
  if (py::len(result) == 0) {
    say("No tables found at all, returning fallback 'table1'");
    result["table1"] = tv::pandas.attr("DataFrame")();
  }
  say("tidy_excel_data finished. Returning keys: " + list_text(result.attr("keys")()));
  return result;
}

}  // namespace

// process_table looks up _clean_excel_df_with_tidying by this name at run time, so the two must
// stay in step.
void bind_driver(py::module_& m) {
  tv::def(
      m, "_clean_excel_df_with_tidying", tv::Signature({tv::arg("df").ann("pd.DataFrame")}, "tuple[pd.DataFrame, str]"),
      [](tv::Args& a) -> py::object { return tidied(a[0]); },
      "(tidy frame, \"\") from one structure request and the tidy rebuild; on any failure the "
      "table as given and a feedback text.");
  tv::def(
      m, "tidy_excel_data",
      tv::Signature({tv::arg("data").ann("Dict[str, pd.DataFrame]"), tv::arg("apply_tidying").ann("bool").def(true)},
                    "Dict[str, pd.DataFrame]"),
      [](tv::Args& a) -> py::object { return tidy_all(a[0], a[1]); },
      "The tables of in-memory sheet grids (a map of sheet name to frame, or one frame), "
      "found by flood fill, optionally tidied by one structure request each on up to eight "
      "workers, cleaned for Parquet, keyed '<sheet>_table<n>' in sheet and table order.");
}

}  // namespace sheetkit
