/*
 * Creates an lxml parser with entity expansion, DTDs, network access and huge trees off unless the
 * caller's options differ.
 */
#include "tv/xml.hpp"

#include "tv/imports.hpp"

namespace tv {

py::object safe_xml_parser(py::dict extra) {
  static LazyModule etree("lxml.etree");
  py::dict kw;
  kw["resolve_entities"] = false;
  kw["no_network"] = true;
  kw["load_dtd"] = false;
  kw["dtd_validation"] = false;
  kw["huge_tree"] = false;
  // Runs last, so extra wins over the settings above.
  for (auto item : extra) kw[item.first] = item.second;
  return etree.attr("XMLParser")(**kw);
}

}  // namespace tv
