/*
 * Creates the Python record classes that hold a parsed specification and keeps them in one shared
 * Records object. bind_records fills that object and publishes the same classes as module
 * attributes; the reader later fetches them through records() and calls them to build its results.
 * bind_records must therefore run before the first parse. The reader passes most values by
 * position, so the field order here is a contract with it.
 */
#include "parser.hpp"

namespace parser {

Records& records() {
  // Allocated once on first use and never deleted, so no static destructor releases Python
  // references after the interpreter has shut down.
  static Records* r = new Records();  // lives as long as the interpreter
  return *r;
}

void bind_records(py::module_& m, py::dict spec_methods) {
  using tv::Field;
  py::object none = py::none();
  // Used as factories, these types are called for each new record, so two records do not share one
  // mutable default.
  py::object dict_t = tv::builtins.attr("dict");
  py::object list_t = tv::builtins.attr("list");
  auto& r = records();

  // The first four fields have no default, but the reader may still pass None for location when
  // the attribute is absent; the annotations are not a check on its side.
  r.InputSpec = tv::make_record(m, "InputSpec",
                                {
                                    Field::required("id", "str"),
                                    Field::required("label", "str"),
                                    Field::required("location", "str"),
                                    Field::required("format", "str"),
                                    Field::with_factory("options", "Dict[str, Any]", dict_t),
                                    Field::with_default("visibility", "bool", py::bool_(false)),
                                    Field::with_default("url", "Optional[str]", none),
                                });
  r.InputPortSpec = tv::make_record(m, "InputPortSpec",
                                    {
                                        Field::required("name", "str"),
                                        Field::with_default("value", "Optional[str]", none),
                                        Field::with_default("source_ref", "Optional[int]", none),
                                        Field::with_default("type", "Optional[str]", none),
                                    });
  r.OutputPortSpec = tv::make_record(m, "OutputPortSpec",
                                     {
                                         Field::required("id", "int"),
                                         Field::required("name", "str"),
                                         Field::with_default("label", "str", py::str("")),
                                         Field::with_default("type", "Optional[str]", none),
                                         Field::with_default("visibility", "bool", py::bool_(false)),
                                     });
  // The reader supplies both port lists itself; the factories serve callers who build a node
  // without ports.
  r.NodeSpec = tv::make_record(m, "NodeSpec",
                               {
                                   Field::required("id", "str"),
                                   Field::required("label", "str"),
                                   Field::required("type", "str"),
                                   Field::with_factory("input_ports", "List[InputPortSpec]", list_t),
                                   Field::with_factory("output_ports", "List[OutputPortSpec]", list_t),
                               });
  // The reader gives only the id, so as_name stays None on outputs derived from visible inputs.
  r.OutputSpec = tv::make_record(m, "OutputSpec",
                                 {
                                     Field::required("id", "str"),
                                     Field::with_default("as_name", "Optional[str]", none),
                                 });
  // Every field has a default because the reader starts from an empty spec and fills its lists
  // afterwards. spec_methods adds the caller's methods to this class alone.
  r.TarvelloSpec = tv::make_record(m, "TarvelloSpec",
                                   {
                                       Field::with_factory("inputs", "List[InputSpec]", list_t),
                                       Field::with_factory("nodes", "List[NodeSpec]", list_t),
                                       Field::with_factory("outputs", "List[OutputSpec]", list_t),
                                       Field::with_factory("_name_map", "Dict[str, str]", dict_t).hidden(),
                                   },
                                   spec_methods);

  // The reader goes through the Records object, so rebinding one of these attributes from Python
  // does not change what it builds.
  m.attr("InputSpec") = r.InputSpec;
  m.attr("InputPortSpec") = r.InputPortSpec;
  m.attr("OutputPortSpec") = r.OutputPortSpec;
  m.attr("NodeSpec") = r.NodeSpec;
  m.attr("OutputSpec") = r.OutputSpec;
  m.attr("TarvelloSpec") = r.TarvelloSpec;
}

}  // namespace parser
