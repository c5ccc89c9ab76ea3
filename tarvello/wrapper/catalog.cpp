// conf/base/catalog.yml: one entry per catalogued input, the partitioned
// entries of workbook tidying results and map-valued outputs, and the two
// dataset factories that store every other node output.
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "wrapper.hpp"

namespace wrapper {

namespace {

// Builds the catalog as one Python dict and writes it as YAML. generate_catalog first collects the
// port ids that nodes read, then walks the input datasets, then the partitioned node outputs, and
// last adds the two name patterns. input_entry picks the dataset type and hands file groups to
// group_entry and workbook results to tidy_link. These steps share a Context, whose consumed set
// and data directory must be filled before the first entry is built, because layers and folder
// paths come from them.
const std::set<std::string> kImageTags = {"IMAGE", "PNG", "JPG", "JPEG", "TIFF", "TIF", "BMP", "WEBP", "GIF"};
// Inputs with these tags get neither an entry nor a warning: input_entry returns before it reaches
// the type branches.
const std::set<std::string> kDirectTags = {"ZRAW", "MHD", "DICOM"};

// Dataset type of a plain tabular input, by upper-cased format tag.
const std::unordered_map<std::string, std::string> kTabularTypes = {
    {"CSV", "pandas.CSVDataset"},
    {"TSV", "pandas.CSVDataset"},  // tab-separated: the CSV dataset with sep "\t"
    {"PARQUET", "pandas.ParquetDataset"},
};

// Dataset type of the files of a time-partitioned input.
std::string group_type(const std::string& tag) {
  if (kImageTags.count(tag)) return "pillow.ImageDataset";
  if (tag == "JSON") return "json.JSONDataset";
  if (tv::is_workbook_format(tag)) return "pandas.ExcelDataset";
  auto it = kTabularTypes.find(tag);
  // An empty string means that no type fits; group_entry then warns and adds no entry.
  return it == kTabularTypes.end() ? std::string() : it->second;
}

// The pandas reader behind a dataset type's load_args (none: the type
// takes no reader arguments).
const char* reader_of(const std::string& type) {
  if (type == "pandas.CSVDataset") return "read_csv";
  if (type == "pandas.ParquetDataset") return "read_parquet";
  if (type == "pandas.ExcelDataset") return "read_excel";
  return nullptr;
}

// Named keyword parameters of a pandas reader, its path parameter excluded.
const std::unordered_set<std::string>& reader_keywords(const char* reader) {
  // Filled once per reader, so the signature is inspected on the first call only. References to
  // unordered_map elements survive a rehash, which keeps the returned reference valid when another
  // reader is added later.
  static std::unordered_map<std::string, std::unordered_set<std::string>> cache;
  auto it = cache.find(reader);
  if (it != cache.end()) return it->second;
  static tv::LazyModule inspect("inspect");
  py::object params = inspect.attr("signature")(tv::pandas.attr(reader)).attr("parameters");
  py::object kind_var_pos = inspect.attr("Parameter").attr("VAR_POSITIONAL");
  py::object kind_var_kw = inspect.attr("Parameter").attr("VAR_KEYWORD");
  std::unordered_set<std::string> names;
  bool first = true;
  for (auto p : params.attr("values")()) {
    py::object kind = p.attr("kind");
    // The path is the first parameter of these readers. The dataset supplies it from its own
    // filepath, so it must not be accepted as an option as well.
    if (first) {
      first = false;
      continue;
    }
    // A catch-all parameter is not an option: without this test, the **kwargs of read_parquet
    // would let through an option literally named "kwargs".
    if (kind.equal(kind_var_pos) || kind.equal(kind_var_kw)) continue;
    names.insert(tv::str(p.attr("name")));
  }
  return cache.emplace(reader, std::move(names)).first->second;
}

// The reader arguments a dataset type accepts; the rest are left out with
// a warning.
py::dict accepted_args(const std::string& type, py::dict args, py::handle input_id) {
  const char* reader = reader_of(type);
  py::dict kept;
  std::string dropped;
  for (auto item : args) {
    // A key that is not a string becomes the empty string here and is therefore dropped, since a
    // keyword argument needs a string name.
    std::string key = PyUnicode_Check(item.first.ptr()) ? tv::utf8(item.first) : std::string();
    // For a type without a reader, such as the image and JSON datasets, every option ends up in
    // the dropped list and the result is empty.
    if (reader != nullptr && !key.empty() && reader_keywords(reader).count(key)) {
      kept[item.first] = item.second;
    } else {
      if (!dropped.empty()) dropped += ", ";
      dropped += tv::repr(item.first);
    }
  }
  if (!dropped.empty()) {
    logger.warning("Reader options {} of input '{}' are not accepted by {}; left out", dropped, tv::str(input_id),
                   type);
  }
  return kept;
}

// Turns the input's options into load_args in two steps: prepare_load_args translates them, then
// accepted_args removes what the pandas reader does not know.
py::dict reader_args(const std::string& type, const std::string& tag, py::handle fmt, py::handle location,
                     py::handle options, py::handle input_id) {
  py::dict args = tv::own_attr("prepare_load_args")(fmt, location, options);
  // Only a default: a separator already in the arguments wins. It is set before the filter and
  // passes it, because TSV maps to pandas.CSVDataset, whose reader read_csv has a sep parameter.
  if (tag == "TSV" && !args.contains("sep")) args["sep"] = "\t";
  return accepted_args(type, args, input_id);
}

// Entry for a map-valued result: a folder under the data directory with one Parquet file per key,
// the key being the file name without ".parquet".
py::dict partitioned(const std::string& data_dir, py::handle name, const char* layer) {
  py::dict save_args;
  save_args["engine"] = "pyarrow";
  py::dict inner;
  inner["type"] = "pandas.ParquetDataset";
  inner["save_args"] = save_args;
  py::dict e;
  e["type"] = "partitions.PartitionedDataset";
  e["path"] = tv::text(data_dir + "/" + tv::partition_folder(tv::utf8(tv::to_str(name))));
  e["dataset"] = inner;
  e["filename_suffix"] = ".parquet";
  e["metadata"] = kedro_viz_metadata(py::str(layer));
  return e;
}

// A file name of the listing that stays inside its directory.
bool plain_file_name(const std::string& name) {
  // Without a slash and without the two dot names, joining the name to a directory gives a direct
  // child of it: "a.csv" passes, "../a.csv" and "x/a.csv" do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

struct Context {
  explicit Context(tv::ProjectLayout places) : layout(std::move(places)) {}
  tv::ProjectLayout layout;
  py::object self, spec, data_dir;
  std::string data_dir_abs;
  // Source ids named by the input ports of all nodes; layer_of reads it to tell intermediate
  // results from final ones.
  std::unordered_set<std::string> consumed;

  py::object resolved(py::handle location) { return layout.input_location(location); }
  // A port that some node reads is an intermediate result and gets "processing"; one that nobody
  // reads gets "output".
  const char* layer_of(py::handle port_id) { return consumed.count(tv::str(port_id)) ? "processing" : "output"; }
};

void skip_warning(py::handle input, const std::string& tag) {
  logger.warning("Input '{}' has the format '{}', which no dataset type reads; it is left out of the catalog",
                 tv::str(input.attr("id")), tag);
}

// Links the listed files into a directory of their own and points a PartitionedDataset at it. The
// type is settled first, so an unsupported format returns before the disk is touched.
bool group_entry(Context& c, py::dict& catalog, py::handle input, py::handle name, const std::string& tag,
                 py::handle temporal) {
  std::string inner_type = group_type(tag);
  if (inner_type.empty()) {
    skip_warning(input, tag);
    return false;
  }
  py::object fmt = input.attr("format");
  py::object location = c.resolved(input.attr("location"));
  // The listed names are looked up beside the file that the location names, not in the project.
  py::object shared_dir = path_of(location).attr("parent");

  std::string first_name;  // the first name gives the suffix
  std::vector<std::string> plain;
  std::unordered_set<std::string> seen;
  // Duplicates are dropped and listing order is kept: "a.csv|b.csv|a.csv" gives first_name "a.csv"
  // and plain {"a.csv", "b.csv"}. Names that fail plain_file_name get no link.
  for (auto piece : tv::to_str(temporal).attr("split")("|")) {
    std::string n = tv::utf8(piece);
    // seen is empty only before the first insert, so this runs for the first piece alone, whether
    // or not that piece is a plain name.
    if (seen.empty()) first_name = n;
    if (!seen.insert(n).second) continue;
    if (plain_file_name(n)) plain.push_back(n);
  }
  std::string dir_name = tv::group_folder(tv::str(name));
  // reconcile_group_links removes links from this directory, so the name must stay a direct child
  // of the data directory; otherwise links elsewhere could be deleted.
  if (!plain_file_name(dir_name)) {
    tv::value_error(tv::format("Dataset name '{}' cannot name the file group directory of input '{}'", tv::str(name),
                               tv::str(input.attr("id"))));
  }
  py::object group_dir = c.data_dir.attr("__truediv__")(tv::text(dir_name));
  reconcile_group_links(group_dir, shared_dir, plain);

  py::dict options;
  py::object given = input.attr("options");
  // A copy: the group keys are dropped from the entry, never from the input.
  if (tv::truthy(given)) options = given.attr("copy")();
  // These keys describe the group, not how one file is read, so they must not reach
  // prepare_load_args.
  for (const char* key : {"temporalFiles", "collectionTimeMode", "collectionTimeDelta"}) {
    if (options.contains(key)) options.attr("pop")(key);
  }
  py::dict inner;
  inner["type"] = tv::text(inner_type);
  py::dict args = reader_args(inner_type, tag, fmt, location, options, input.attr("id"));
  if (py::len(args) > 0) inner["load_args"] = args;

  py::dict e;
  e["type"] = "partitions.PartitionedDataset";
  e["path"] = group_dir.attr("as_posix")();
  e["dataset"] = inner;
  // Only the last extension counts: "day1.csv" gives ".csv". PartitionedDataset lists just the
  // files with this suffix and cuts it from the partition ids, so linked files with another
  // extension are not loaded.
  e["filename_suffix"] = py::module_::import("pathlib").attr("PurePosixPath")(tv::text(first_name)).attr("suffix");
  e["metadata"] = kedro_viz_metadata(py::str("input"));
  catalog[name] = e;
  return true;
}

// Only a port named "data" counts; a node that takes the input through another port does not
// match. An unconnected port has None as its source_ref.
bool connected_to(py::handle node, py::handle input_id) {
  std::string id = tv::str(input_id);
  for (auto port : node.attr("input_ports")) {
    py::object ref = port.attr("source_ref");
    if (text_is(port.attr("name"), "data") && !ref.is_none() && tv::str(ref) == id) return true;
  }
  return false;
}

// Adds the result of the first tidying node that reads this workbook and then stops; further
// tidying nodes on the same workbook add nothing here.
void tidy_link(Context& c, py::dict& catalog, py::handle input) {
  for (auto node : c.spec.attr("nodes")) {
    if (!tv::partitions_results(node) || !connected_to(node, input.attr("id"))) continue;
    const tv::DatasetPlace* result = c.layout.first_output_of(node);
    if (result == nullptr) return;
    // A result without a port id cannot be looked up in consumed, so it takes the "output" layer.
    const char* layer = result->id.is_none() ? "output" : c.layer_of(result->id);
    catalog[result->name] = partitioned(c.data_dir_abs, result->name, layer);
    return;
  }
}

void input_entry(Context& c, py::dict& catalog, const tv::DatasetPlace& place) {
  py::handle input = place.record;
  py::object location = input.attr("location");
  py::object fmt = input.attr("format");
  // An input without a location has nothing to read, except a MEMORY input, which needs no file.
  if (!tv::truthy(location) && !text_is(fmt, "MEMORY")) return;
  py::object name = place.name;
  std::string tag = tv::utf8(fmt.attr("upper")());
  if (kDirectTags.count(tag)) return;

  py::object options = input.attr("options");
  py::object temporal = tv::truthy(options) ? options.attr("get")("temporalFiles") : py::none();
  py::dict e;
  // The order of the branches matters: EDF is tested before group storage, so an EDF input gets a
  // single-file entry whatever its storage.
  if (tag == "EDF") {
    e["type"] = "tarvello.datasets.edf.EDFDataset";
    e["filepath"] = c.resolved(location);
    e["metadata"] = kedro_viz_metadata(py::str("input"));
  } else if (place.storage == tv::Storage::group) {
    group_entry(c, catalog, input, name, tag, temporal);
    return;
  } else if (kImageTags.count(tag)) {
    e["type"] = "pillow.ImageDataset";
    e["filepath"] = c.resolved(location);
  } else if (text_is(fmt, "MEMORY")) {
    e["type"] = "MemoryDataset";
    e["metadata"] = kedro_viz_metadata(py::str("input"));
  } else if (tv::is_workbook_format(tag)) {
    // The entry names the .xlsx file beside the given workbook: "report.xls" becomes
    // "report.xlsx".
    py::object workbook = path_of(location).attr("with_suffix")(".xlsx").attr("as_posix")();
    py::dict load_args;
    // In pandas, None for sheet_name loads all sheets as a dict of frames, and None for header
    // keeps the first row as data.
    load_args["sheet_name"] = py::none();
    load_args["header"] = py::none();
    e["type"] = "pandas.ExcelDataset";
    e["filepath"] = c.resolved(workbook);
    e["load_args"] = load_args;
    e["metadata"] = kedro_viz_metadata(py::str("input"));
    catalog[name] = e;
    // Called after the workbook's own entry is set, so that the result follows it in the file.
    tidy_link(c, catalog, input);
    return;
  } else if (tag == "JSON") {
    e["type"] = "json.JSONDataset";
    e["filepath"] = c.resolved(location);
  } else {
    auto it = kTabularTypes.find(tag);
    if (it == kTabularTypes.end()) {
      skip_warning(input, tag);
      return;
    }
    py::object filepath = c.resolved(location);
    e["type"] = tv::text(it->second);
    e["filepath"] = filepath;
    py::dict args = reader_args(it->second, tag, fmt, filepath, options, input.attr("id"));
    if (py::len(args) > 0) e["load_args"] = args;
    e["metadata"] = kedro_viz_metadata(py::str("input"));
  }
  catalog[name] = e;
}

py::object generate_catalog(tv::Args& a) {
  py::object root = wrapper_dir(a[0]);
  Context c(tv::ProjectLayout::of_project(a[1], root, a[2]));
  c.self = a[0];
  c.spec = a[1];
  // Must run before the passes below: layer_of would otherwise call each port an output.
  for (auto node : c.spec.attr("nodes")) {
    for (auto port : node.attr("input_ports")) {
      py::object ref = port.attr("source_ref");
      if (!ref.is_none()) c.consumed.insert(tv::str(ref));
    }
  }
  // Resolved to an absolute path, so the entries do not depend on the directory from which Kedro
  // is started.
  c.data_dir = tv::join(path_of(root), {"data"}).attr("resolve")();
  c.data_dir_abs = tv::utf8(c.data_dir.attr("as_posix")());

  py::dict catalog;
  for (const auto& place : c.layout.datasets()) {
    if (place.is_input()) input_entry(c, catalog, place);
  }

  for (const auto& place : c.layout.datasets()) {
    // Results of a tidying node without ports are catalogued only beside
    // the workbook they come from (tidy_link).
    if (place.is_input() || !place.partitioned() || place.id.is_none()) continue;
    // Keeps an entry that tidy_link has already placed beside its workbook.
    if (catalog.contains(place.name)) continue;
    catalog[place.name] = partitioned(c.data_dir_abs, place.name, c.layer_of(place.id));
  }

  py::dict save_args;
  save_args["engine"] = "pyarrow";
  py::dict parquet;
  parquet["type"] = "pandas.ParquetDataset";
  // The braces belong to a Kedro dataset factory: a dataset name ending in the Parquet suffix
  // matches the key below, and the part before the suffix replaces {name} in this path.
  parquet["filepath"] = tv::text(c.data_dir_abs + "/{name}" + std::string(tv::file_extension(tv::Storage::parquet)));
  parquet["save_args"] = save_args;
  parquet["versioned"] = false;
  parquet["metadata"] = kedro_viz_metadata(py::str("output"));
  catalog[tv::text(std::string("{name}").append(tv::parquet_suffix))] = parquet;
  py::dict json;
  // Tarvello's own JSON dataset: it writes numpy scalars and Timestamps,
  // and replaces a result file in one step.
  json["type"] = "tarvello.datasets.json.JSONDataset";
  json["filepath"] = tv::text(c.data_dir_abs + "/{name}" + std::string(tv::file_extension(tv::Storage::json)));
  catalog[tv::text(std::string("{name}").append(tv::json_suffix))] = json;

  py::module_ yaml = tv::own_attr("yaml");
  // plain_copy escapes "${" in values and raises on a type that plain YAML cannot hold. Unsorted
  // keys keep the order in which the passes added the entries.
  py::object text = yaml.attr("dump")(plain_copy(catalog), py::arg("Dumper") = yaml.attr("SafeDumper"),
                                      py::arg("default_flow_style") = false, py::arg("sort_keys") = false);
  write_if_changed(tv::join(path_of(root), {"conf", "base", "catalog.yml"}), text);
  return py::none();
}

}  // namespace

void add_catalog_methods(py::dict& ns) {
  ns["_generate_catalog"] = tv::function(
      "tarvello.wrapper", "ManagedProjectBuilder._generate_catalog",
      tv::Signature({tv::arg("self"), tv::arg("spec").ann("TarvelloSpec"), tv::arg("registry").ann("Dict[str, Any]")},
                    "None"),
      generate_catalog, "Write conf/base/catalog.yml for the specification's inputs and outputs.");
}

}  // namespace wrapper
