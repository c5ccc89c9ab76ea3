"""Function catalogue: reading the XSD, its cache, queries and Markdown text."""
import inspect
import os
import pathlib

import pytest
from lxml import etree

import tarvello
import tarvello._xsd_data as xsd_data
import tarvello.portlist as portlist

PACKAGE_XSD = pathlib.Path(tarvello.__file__).parent / "TransformGraph.xsd"

FIXTURE_XSD = """<?xml version="1.0" encoding="UTF-8"?>
<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema">
  <xsd:simpleType name="Other"><xsd:restriction base="xsd:string">
    <xsd:enumeration value="NOT_A_PORT"/></xsd:restriction></xsd:simpleType>
  <xsd:simpleType name="PortType"><xsd:restriction base="xsd:string">
    <xsd:enumeration value="IMAGE"/><xsd:enumeration value="DATAFRAME"/>
    <xsd:enumeration value="Float"/><xsd:enumeration value=""/>
  </xsd:restriction></xsd:simpleType>

  <!-- Keeps rows. -->
  <xsd:complexType name="ignored_name">
    <xsd:annotation><xsd:appinfo>
      <function name="keep" group="filter"/>
      <notes>
        first line
          indented line
      </notes>
    </xsd:appinfo></xsd:annotation>
    <xsd:sequence>
      <!-- older comment -->
      <!--   Input table.   -->
      <xsd:element name="a" type="ConnectedDataFramePort"/>
      <xsd:choice>
        <!-- Column to test (Semantic: COLUMN_NAME) -->
        <xsd:element name="b" type="StaticStringPort" minOccurs="0"/>
        <xsd:element name="c" type="Dict" minOccurs="00" maxOccurs="unbounded"/>
        <xsd:sequence><xsd:element name="nested" type="String"/></xsd:sequence>
      </xsd:choice>
      <!-- described -->
      <xsd:annotation/>
      <xsd:element name="d" type="Image" maxOccurs="3"/>
      <xsd:element ref="global_one"/>
      <xsd:element name="inline"><xsd:simpleType><xsd:restriction base="xsd:string"/></xsd:simpleType></xsd:element>
      <!--    -->
      <xsd:element name="e" type="ConnectedWhatever"/>
      <!-- lower (Semantic: custom) -->
      <xsd:element name="f" type="xsd:Float"/>
      <!-- (semantic: FLOAT) and (Semantic: FLOAT ) -->
      <xsd:element name="g" type="Json"/>
    </xsd:sequence>
  </xsd:complexType>

  <xsd:complexType name="no_appinfo"><xsd:sequence>
    <xsd:element name="x" type="String"/></xsd:sequence></xsd:complexType>
  <xsd:complexType name="no_function"><xsd:annotation><xsd:appinfo>
    <other name="x"/></xsd:appinfo></xsd:annotation></xsd:complexType>
  <xsd:complexType name="empty_name"><xsd:annotation><xsd:appinfo>
    <function name=""/></xsd:appinfo></xsd:annotation></xsd:complexType>

  <xsd:complexType name="bare">
    <xsd:sequence>
      <xsd:element name="p" type="Integer">
        <xsd:annotation><xsd:appinfo><function name="bare" group=""/><notes></notes></xsd:appinfo></xsd:annotation>
      </xsd:element>
    </xsd:sequence>
  </xsd:complexType>

  <!-- First definition. -->
  <xsd:complexType name="dup1"><xsd:annotation><xsd:appinfo>
    <function name="dup"/></xsd:appinfo></xsd:annotation></xsd:complexType>
  <!-- Later one. -->
  <xsd:complexType name="last"><xsd:annotation><xsd:appinfo>
    <function name="last"/></xsd:appinfo></xsd:annotation></xsd:complexType>
  <!-- Second definition. -->
  <xsd:complexType name="dup2"><xsd:annotation><xsd:appinfo>
    <function name="dup" group="g2"/></xsd:appinfo></xsd:annotation>
    <xsd:sequence><xsd:element name="q" type="Boolean"/></xsd:sequence></xsd:complexType>
  <xsd:element name="top"><xsd:complexType><xsd:annotation><xsd:appinfo>
    <function name="deeper"/></xsd:appinfo></xsd:annotation></xsd:complexType></xsd:element>
</xsd:schema>
"""

RESULT = {"result": {"type": "DATAFRAME", "description": "The resulting DataFrame"}}
BUILTIN_TYPES = [
    ("DATAFRAME", "A pandas DataFrame"),
    ("COLUMN_NAME", "A string representing a column name"),
    ("COLUMN_NAME_OR_LIST", "A column name or a list of column names"),
    ("LIST", "A list of values (comma-separated string)"),
    ("FLOAT", "A floating-point number"),
    ("INTEGER", "An integer number"),
    ("BOOLEAN", "A boolean value (true/false)"),
    ("STRING", "A string value"),
    ("JSON", "A JSON object or list"),
]

EXPECTED = {
    "functions": {
        "keep": {
            "description": "Keeps rows.",
            "input_ports": {
                "a": {"type": "DATAFRAME", "description": "Input table.", "connection": "connected", "required": True},
                "d": {"type": "IMAGE", "description": "The d parameter", "connection": "connected", "required": True},
                "e": {"type": "STRING", "description": "The e parameter", "connection": "connected", "required": True},
                "f": {"type": "custom", "description": "lower (Semantic: custom)", "connection": "static", "required": True},
                "g": {"type": "JSON", "description": "(semantic: FLOAT) and (Semantic: FLOAT )", "connection": "static", "required": True},
                "b": {"type": "COLUMN_NAME", "description": "Column to test (Semantic: COLUMN_NAME)", "connection": "static", "required": False},
                "c": {"type": "JSON", "description": "The c parameter", "connection": "static", "required": True, "multiple": True},
            },
            "output_ports": RESULT,
            "group": "filter",
            "notes": "\n        first line\n          indented line\n      ",
        },
        "bare": {
            "description": "Function bare",
            "input_ports": {"p": {"type": "INTEGER", "description": "The p parameter", "connection": "static", "required": True}},
            "output_ports": RESULT,
        },
        "dup": {
            "description": "Second definition.",
            "input_ports": {"q": {"type": "BOOLEAN", "description": "The q parameter", "connection": "static", "required": True}},
            "output_ports": RESULT,
            "group": "g2",
        },
        "last": {"description": "Later one.", "input_ports": {}, "output_ports": RESULT},
    },
    "types": {
        "IMAGE": {"description": "A image value"},
        "DATAFRAME": {"description": "A pandas DataFrame"},
        "Float": {"description": "A float value"},
        **{name: {"description": text} for name, text in BUILTIN_TYPES[1:]},
    },
}


def _keys(value):
    """Key order of every map, recursively, for order-sensitive comparison."""
    if isinstance(value, dict):
        return [(k, _keys(v)) for k, v in value.items()]
    return None


@pytest.fixture(autouse=True)
def fresh_cache():
    portlist.clear_cache()
    yield
    portlist.clear_cache()


@pytest.fixture
def fixture_xsd(tmp_path):
    path = tmp_path / "TransformGraph.xsd"
    path.write_text(FIXTURE_XSD)
    return path


def test_fixture_catalogue_is_exact(fixture_xsd):
    catalogue = portlist.load_function_catalogue_from_xsd(fixture_xsd)
    assert catalogue == EXPECTED
    assert _keys(catalogue) == _keys(EXPECTED)


@pytest.mark.parametrize(
    "schema_type, port_type, connected",
    [
        ("ConnectedDataFramePort", "DATAFRAME", True),
        ("StaticColumnNamePort", "COLUMN_NAME", False),
        ("StaticColumnNameOrListPort", "COLUMN_NAME_OR_LIST", False),
        ("StaticListPort", "LIST", False),
        ("StaticFloatPort", "FLOAT", False),
        ("StaticIntegerPort", "INTEGER", False),
        ("StaticBooleanPort", "BOOLEAN", False),
        ("StaticStringPort", "STRING", False),
        ("DataFrame", "DATAFRAME", True),
        ("Image", "IMAGE", True),
        ("String", "STRING", False),
        ("Float", "FLOAT", False),
        ("Integer", "INTEGER", False),
        ("Boolean", "BOOLEAN", False),
        ("List", "LIST", False),
        ("Json", "JSON", False),
        ("Dict", "JSON", False),
        ("ConnectedSomething", "STRING", True),
        ("xs:Float", "STRING", False),
        ("float", "STRING", False),
        ("dataframe", "STRING", False),
    ],
)
def test_schema_type_table(schema_type, port_type, connected):
    assert portlist._extract_port_type_from_complex_type(schema_type) == port_type
    assert portlist._is_connected_port(schema_type) is connected


def test_types_without_port_type_are_the_builtin_ones():
    root = etree.fromstring('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"/>')
    types = portlist._extract_types_from_xsd(root)
    assert list(types.items()) == [(n, {"description": d}) for n, d in BUILTIN_TYPES]


def test_comment_before_element():
    root = etree.fromstring("<r><!-- far --><!--  near  --><a/><!-- c --><x/><b/><c/></r>")
    a, x, b, c = root.findall("*")
    assert portlist._extract_comment_before_element(a) == "near"
    assert portlist._extract_comment_before_element(x) == "c"
    assert portlist._extract_comment_before_element(b) is None
    assert portlist._extract_comment_before_element(root) is None


def test_entities_are_not_expanded(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("SECRET")
    path = tmp_path / "evil.xsd"
    path.write_text(
        f'<?xml version="1.0"?><!DOCTYPE s [<!ENTITY leak SYSTEM "{secret.as_uri()}">'
        '<!ENTITY inner "INNER">]>'
        '<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"><xs:complexType><xs:annotation>'
        "<xs:appinfo><function name=\"f\"/><notes>n &leak; &inner;</notes></xs:appinfo>"
        "</xs:annotation></xs:complexType></xs:schema>"
    )
    notes = portlist.load_function_catalogue_from_xsd(path)["functions"]["f"]["notes"]
    assert "SECRET" not in notes and "INNER" not in notes


class TestCache:
    def test_same_object_until_the_file_changes(self, fixture_xsd):
        first = portlist.load_function_catalogue_from_xsd(fixture_xsd)
        assert portlist.load_function_catalogue_from_xsd(fixture_xsd) is first
        assert portlist._xsd_mtime == fixture_xsd.stat().st_mtime

        fixture_xsd.write_text(FIXTURE_XSD.replace('name="last"/>', 'name="renamed"/>'))
        st = fixture_xsd.stat()
        os.utime(fixture_xsd, ns=(st.st_atime_ns, st.st_mtime_ns + 1))
        second = portlist.load_function_catalogue_from_xsd(fixture_xsd)
        assert second is not first
        assert "renamed" in second["functions"] and "last" not in second["functions"]

    def test_another_file_with_the_same_mtime_is_read(self, fixture_xsd, tmp_path):
        other = tmp_path / "other.xsd"
        other.write_text(FIXTURE_XSD.replace('name="last"/>', 'name="other"/>'))
        st = fixture_xsd.stat()
        os.utime(other, ns=(st.st_atime_ns, st.st_mtime_ns))
        assert "last" in portlist.load_function_catalogue_from_xsd(fixture_xsd)["functions"]
        assert "other" in portlist.load_function_catalogue_from_xsd(other)["functions"]

    def test_clear_cache_forces_a_parse(self, fixture_xsd):
        first = portlist.load_function_catalogue_from_xsd(fixture_xsd)
        assert portlist.clear_cache() is None
        assert (portlist._catalogue_cache, portlist._xsd_mtime) == (None, None)
        again = portlist.load_function_catalogue_from_xsd(fixture_xsd)
        assert again is not first and again == first

    def test_missing_file_reads_the_builtin_text(self, fixture_xsd, tmp_path):
        builtin = portlist.load_function_catalogue_from_xsd(tmp_path / "absent.xsd")
        assert portlist._xsd_mtime is None
        assert builtin == portlist.load_function_catalogue_from_xsd(PACKAGE_XSD)
        portlist.clear_cache()
        builtin = portlist.load_function_catalogue_from_xsd(tmp_path / "absent.xsd")
        assert portlist.load_function_catalogue_from_xsd(tmp_path / "gone.xsd") is builtin
        # A file that disappears falls back to the built-in text.
        portlist.load_function_catalogue_from_xsd(fixture_xsd)
        fixture_xsd.unlink()
        assert portlist.load_function_catalogue_from_xsd(fixture_xsd) == builtin

    def test_failed_load_caches_nothing(self, tmp_path):
        broken = tmp_path / "broken.xsd"
        broken.write_text("<xs:schema")
        with pytest.raises(etree.XMLSyntaxError):
            portlist.load_function_catalogue_from_xsd(broken)
        assert portlist._catalogue_cache is None

    def test_text_path_is_refused(self, fixture_xsd):
        with pytest.raises(AttributeError):
            portlist.load_function_catalogue_from_xsd(str(fixture_xsd))


TEXT = """# Available Transformation Functions

## keep
Keeps rows.

  **Input Ports:**
  - `a` (DATAFRAME, connected, required): Input table.
  - `d` (IMAGE, connected, required): The d parameter
  - `e` (STRING, connected, required): The e parameter
  - `f` (custom, static, required): lower (Semantic: custom)
  - `g` (JSON, static, required): (semantic: FLOAT) and (Semantic: FLOAT )
  - `b` (COLUMN_NAME, static, optional): Column to test (Semantic: COLUMN_NAME)
  - `c` (JSON, static, required): The c parameter

  **Output Ports:**
- `result` (DATAFRAME): The resulting DataFrame

## bare
Function bare

  **Input Ports:**
  - `p` (INTEGER, static, required): The p parameter

  **Output Ports:**
- `result` (DATAFRAME): The resulting DataFrame

## dup
Second definition.

  **Input Ports:**
  - `q` (BOOLEAN, static, required): The q parameter

  **Output Ports:**
- `result` (DATAFRAME): The resulting DataFrame

## last
Later one.

  **Input Ports:**

  **Output Ports:**
- `result` (DATAFRAME): The resulting DataFrame
"""


class TestQueries:
    def test_catalogue_text(self, fixture_xsd):
        assert portlist.generate_catalogue_text(fixture_xsd) == TEXT

    def test_text_defaults_for_sparse_entries(self, fixture_xsd):
        ports = portlist.get_function_spec("bare", fixture_xsd)["input_ports"]
        ports["p"] = {"type": 7}
        ports["z"] = {"type": "X", "connection": "connected", "required": False}
        text = portlist.generate_catalogue_text(fixture_xsd)
        assert "  - `p` (7, static, required): \n  - `z` (X, connected, optional): \n" in text
        ports["y"] = {}
        with pytest.raises(KeyError):
            portlist.generate_catalogue_text(fixture_xsd)

    def test_empty_catalogue(self, tmp_path):
        empty = tmp_path / "empty.xsd"
        empty.write_text('<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema"/>')
        assert portlist.generate_catalogue_text(empty) == "# Available Transformation Functions\n"
        assert portlist.list_functions(empty) == []

    def test_lookups_share_the_cached_maps(self, fixture_xsd):
        assert portlist.list_functions(fixture_xsd) == ["keep", "bare", "dup", "last"]
        assert portlist.get_function_spec("Keep", fixture_xsd) is None
        assert portlist.get_port_type_info("DATAFRAME", fixture_xsd) == {"description": "A pandas DataFrame"}
        assert portlist.get_port_type_info("DICT", fixture_xsd) is None

        portlist.get_function_spec("last", fixture_xsd)["description"] = "Changed."
        assert portlist.get_function_spec("last", fixture_xsd)["description"] == "Changed."
        assert "## last\nChanged.\n" in portlist.generate_catalogue_text(fixture_xsd)
        portlist.clear_cache()
        assert portlist.get_function_spec("last", fixture_xsd)["description"] == "Later one."


# The operations of the transform registry, in registry order.
OPERATIONS = (
    "calculate_min calculate_max filter_less_than filter_greater_than filter_in_range "
    "filter_equal filter_not_equal get_top_n get_top_percentage get_bottom_n "
    "get_bottom_percentage aggregate_mean aggregate_count aggregate_sum aggregate_median "
    "add_label select_columns drop_columns rename_column count_rows slice_rows sort_values "
    "sample_rows calc_distance calc_ratio join union melt arithmetic_op normalize_column "
    "discretize extract_date_part rolling_statistics lag_lead offset_datetime "
    "forecast_time_series flatten_json extract_json_nodes extract_json_edges "
    "geocode_location get_country_contours nlp_binarize_labels_auto "
    "nlp_binarize_labels_hinted hierarchical_rollup tidy_excel_data image_to_dataframe "
    "extract_channel image_metadata execute_code concat_partitions"
).split()
VOCABULARY = {"DATAFRAME", "IMAGE", "COLUMN_NAME", "COLUMN_NAME_OR_LIST", "LIST", "FLOAT",
              "INTEGER", "BOOLEAN", "STRING", "JSON", "DICT"}


class TestShippedSchema:
    def test_is_a_valid_schema_and_the_builtin_copy_matches(self):
        etree.XMLSchema(etree.parse(str(PACKAGE_XSD)))
        assert xsd_data.get_transformgraph_xsd() == PACKAGE_XSD.read_text(encoding="utf-8")

    def test_default_catalogue_covers_every_operation(self):
        catalogue = portlist.load_function_catalogue_from_xsd()
        assert list(catalogue["functions"]) == OPERATIONS
        assert set(catalogue["types"]) == VOCABULARY
        for name, entry in catalogue["functions"].items():
            assert entry["description"] != f"Function {name}"
            for port, spec in entry["input_ports"].items():
                assert spec["type"] in VOCABULARY, (name, port)
                assert spec["description"] != f"The {port} parameter", (name, port)

    def test_ports_match_the_operation_signatures(self):
        library = pytest.importorskip("tarvello.library", exc_type=ImportError)
        if not hasattr(library, "TRANSFORM_REGISTRY"):
            pytest.skip("the library module has no registry yet")
        catalogue = portlist.load_function_catalogue_from_xsd()
        for name, entry in catalogue["functions"].items():
            params = inspect.signature(library.TRANSFORM_REGISTRY[name]["func"]).parameters
            free = any(p.kind is p.VAR_KEYWORD for p in params.values())
            ports = entry["input_ports"]
            for port in ports:
                assert port in params or free, (name, port)
            for param in params.values():
                if param.default is param.empty and param.kind is param.POSITIONAL_OR_KEYWORD:
                    assert param.name in ports and ports[param.name]["required"], (name, param.name)


def test_contract(contract):
    contract(portlist, {
        "XS_NS": None,
        "_catalogue_cache": None,
        "_xsd_mtime": None,
        "load_function_catalogue_from_xsd": "(xsd_path: 'Optional[Path]' = None) -> 'Dict[str, Any]'",
        "_extract_function_from_complex_type": "(complex_type) -> 'Optional[Dict[str, Any]]'",
        "_extract_comment_before_element": "(element) -> 'Optional[str]'",
        "_extract_port_type_from_complex_type": "(complex_type_name: 'str') -> 'str'",
        "_is_connected_port": "(complex_type_name: 'str') -> 'bool'",
        "_extract_types_from_xsd": "(root) -> 'Dict[str, Dict[str, str]]'",
        "get_function_spec": "(function_name: 'str', xsd_path: 'Optional[Path]' = None) -> 'Optional[Dict[str, Any]]'",
        "get_port_type_info": "(port_type: 'str', xsd_path: 'Optional[Path]' = None) -> 'Optional[Dict[str, str]]'",
        "list_functions": "(xsd_path: 'Optional[Path]' = None) -> 'List[str]'",
        "generate_catalogue_text": "(xsd_path: 'Optional[Path]' = None) -> 'str'",
        "clear_cache": "() -> 'None'",
    })
    assert portlist.XS_NS == "{http://www.w3.org/2001/XMLSchema}"
