import pathlib
import random
import re
import threading
import unicodedata

import pytest
from lxml import etree

from tarvello import parser
from tarvello.parser import (
    InputPortSpec,
    InputSpec,
    NodeSpec,
    OutputPortSpec,
    OutputSpec,
    TarvelloSpec,
    TarvelloSpecParser,
    _sanitize_name,
)


def test_contract(contract):
    contract(parser, {
        "_sanitize_name": "(text: 'str') -> 'str'",
        "InputSpec": None, "InputPortSpec": None, "OutputPortSpec": None,
        "NodeSpec": None, "OutputSpec": None, "TarvelloSpec": None,
        "TarvelloSpecParser": None, "unicodedata": None, "Path": None, "etree": None,
    })
    assert str(__import__("inspect").signature(TarvelloSpecParser.parse)) == \
        "(xml_spec: 'Union[str, Path]') -> 'TarvelloSpec'"
    for cls in (InputSpec, InputPortSpec, OutputPortSpec, NodeSpec, OutputSpec, TarvelloSpec):
        assert cls.__module__ == "tarvello.parser"


# -- records ---------------------------------------------------------------

def test_record_text_forms_and_defaults():
    assert repr(OutputPortSpec(3, "result")) == \
        "OutputPortSpec(id=3, name='result', label='', type=None, visibility=False)"
    assert repr(TarvelloSpec()) == "TarvelloSpec(inputs=[], nodes=[], outputs=[])"
    node = NodeSpec("2", "it's", "filter", [InputPortSpec("df", source_ref=1)])
    assert repr(node) == ('NodeSpec(id=\'2\', label="it\'s", type=\'filter\', input_ports=['
                          "InputPortSpec(name='df', value=None, source_ref=1, type=None)], output_ports=[])")


def test_new_defaults_are_not_shared_and_passed_lists_are_kept():
    a, b = InputSpec("1", "a", "a.csv", "CSV"), InputSpec("2", "b", "b.csv", "CSV")
    a.options["sep"] = ";"
    assert b.options == {}
    ports = []
    node = NodeSpec("1", "n", "t", output_ports=ports)
    ports.append(OutputPortSpec(1, "result"))
    assert len(node.output_ports) == 1
    s1, s2 = TarvelloSpec(), TarvelloSpec()
    s1.inputs.append(a)
    assert s2.inputs == [] and s1.nodes is not s2.nodes


def test_equality_hashing_and_name_cache():
    assert OutputSpec("1") == OutputSpec("1")
    assert OutputSpec("1") != InputSpec("1", "x", "y", "CSV")
    with pytest.raises(TypeError):
        {OutputSpec("1")}
    inputs = [InputSpec("1", "Sales", "s.csv", "CSV")]
    s1, s2 = TarvelloSpec(list(inputs)), TarvelloSpec(list(inputs))
    assert s1 == s2
    s1.get_name("1")
    assert s1 != s2 and repr(s1) == repr(s2)


def test_construction_errors():
    with pytest.raises(TypeError):
        InputSpec("1", "label")
    with pytest.raises(TypeError):
        OutputPortSpec(1, "result", colour="red")
    with pytest.raises(TypeError):
        OutputSpec("1", id="2")


# -- names -----------------------------------------------------------------

@pytest.mark.parametrize("label, name", [
    ("Ventes Q3 (€)", "ventes_q3"),
    ("Café Crème", "cafe_creme"),
    ("  Données--brutes,  ", "donnees_brutes"),
    ("naïve résumé", "naive_resume"),
    ("Straße", "stra_e"),
    ("sales.csv", "sales_csv"),
    ("Node-7", "node_7"),
    ("x²", "x2"),
    ("½ cup", "1_2_cup"),
    ("\ufb01le", "file"),
    ("Ｆｕｌｌ Ｗｉｄｔｈ", "full_width"),
    ("Δ delta", "delta"),
    ("a__b", "a_b"),
    ("_x_", "x"),
    ("123", "123"),
    ("!!!", ""),
    ("日本", ""),
    ("", ""),
])
def test_sanitize_name_table(label, name):
    assert _sanitize_name(label) == name


def _reference(text):
    text = unicodedata.normalize("NFKD", text)
    text = "".join(c for c in text if unicodedata.category(c) != "Mn").lower()
    text = re.sub(r"[^a-z0-9_]", "_", text)
    while "__" in text:
        text = text.replace("__", "_")
    return text.strip("_")


def test_sanitize_name_matches_the_plain_rule_on_every_plane0_character():
    chars = [chr(c) for c in range(0x10000) if not 0xD800 <= c < 0xE000]
    rng = random.Random(7)
    for c in chars:
        label = "a" + c + "b"
        assert _sanitize_name(label) == _reference(label), hex(ord(c))
    for _ in range(2000):
        label = "".join(rng.choice(chars) for _ in range(rng.randint(0, 12)))
        assert _sanitize_name(label) == _reference(label)


def test_sanitize_name_refuses_non_text():
    with pytest.raises(TypeError):
        _sanitize_name(None)


def _worked_spec():
    return TarvelloSpec(
        inputs=[InputSpec("1", "Ventes Q3 (€)", "v.csv", "CSV")],
        nodes=[
            NodeSpec("2", "Filtre pays", "filter", output_ports=[
                OutputPortSpec(3, "result"), OutputPortSpec(4, "mask"),
                OutputPortSpec(5, "result", "Top 10")]),
            NodeSpec("6", "", "x", output_ports=[OutputPortSpec(7, "result")]),
        ])


def test_get_name_worked_example():
    spec = _worked_spec()
    got = {k: spec.get_name(k) for k in (1, 3, "3", 4, 5, 7, 99)}
    assert got == {1: "ventes_q3", 3: "filtre_pays_out", "3": "filtre_pays_out",
                   4: "filtre_pays_mask", 5: "top_10", 7: "node_6_out", 99: "99"}
    assert spec.get_name("07") == "07"


def test_get_name_fallbacks_and_port_names():
    spec = TarvelloSpec(
        inputs=[InputSpec("1", None, "a", "CSV"), InputSpec("2", "!!!", "b", "CSV")],
        nodes=[NodeSpec("9", "***", "t", output_ports=[
                   OutputPortSpec(10, "result"), OutputPortSpec(11, "mask"),
                   OutputPortSpec(12, "result", "???")]),
               NodeSpec("13", "Stats", "t", output_ports=[OutputPortSpec(14, "Mean Value")]),
               NodeSpec("15", "Bad", "t", output_ports=[OutputPortSpec(16, "result", 42)])])
    assert spec.get_name("1") == "input_1"          # label is not text
    assert spec.get_name("2") == "input_2"          # label cleans to nothing
    assert spec.get_name(10) == "node_9_out"        # node label cleans to nothing
    assert spec.get_name(11) == "node_9_mask"
    assert spec.get_name(12) == "node_9_out_12"     # port label cleans to nothing; name taken
    assert spec.get_name(14) == "stats_Mean Value"  # the port name is not cleaned
    assert spec.get_name(16) == "output_16"         # label that is not text


def test_get_name_keeps_names_unique_and_inputs_first():
    spec = TarvelloSpec(
        inputs=[InputSpec("1", "Sales", "a", "CSV"), InputSpec("2", "sales!", "b", "CSV"),
                InputSpec("3", "Other", "c", "CSV")],
        nodes=[NodeSpec("4", "n", "t", output_ports=[OutputPortSpec(3, "result"),
                                                     OutputPortSpec(5, "result", "Sales")])])
    assert [spec.get_name(i) for i in ("1", "2", 3, 5)] == ["sales", "sales_2", "other", "sales_5"]


def test_get_name_cache_is_stale_until_a_miss():
    spec = _worked_spec()
    assert spec.get_name("1") == "ventes_q3"
    spec.inputs[0].label = "Renamed"
    assert spec.get_name("1") == "ventes_q3"
    assert spec.get_name("nope") == "nope"
    assert spec.get_name("1") == "renamed"
    assert TarvelloSpec().get_name(5) == "5"


def test_get_name_concurrent_lookups_never_see_a_partial_map():
    spec = TarvelloSpec(inputs=[InputSpec(str(i), f"In {i}", "x", "CSV") for i in range(300)])
    errors = []

    def worker():
        for i in range(300):
            if spec.get_name(str(i)) != f"in_{i}":
                errors.append(i)
            spec.get_name("missing")  # forces rebuilds while others read

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors


# -- reader ----------------------------------------------------------------

def _parse_input(attrs):
    return TarvelloSpecParser.parse(f"<tarvello><inputs><input {attrs}/></inputs></tarvello>").inputs[0]


@pytest.mark.parametrize("attrs, label, fmt", [
    ('location="data/sales.2024.csv"', "sales.2024", "CSV"),
    ('location="in/archive.tar.gz"', "archive.tar", "GZ"),
    ('location="folder/"', "folder", "CSV"),
    ('location="x/.profile"', ".profile", "CSV"),
    ('location="a.csv" format="parquet"', "a", "PARQUET"),
    ('location="a.csv" label="" format=""', "a", "CSV"),
    ('location="./"', "", "CSV"),
])
def test_input_label_and_format(attrs, label, fmt):
    inp = _parse_input(attrs)
    assert (inp.label, inp.format) == (label, fmt)


def test_bare_input():
    spec = TarvelloSpecParser.parse("<r><inputs><input/></inputs></r>")
    assert spec.inputs == [InputSpec("None", "Input", None, "CSV", {}, False, None)]
    assert spec.outputs == []


@pytest.mark.parametrize("attrs, visible", [
    ('visibility="TRUE"', True),
    ('visibility="" output="true"', True),
    ('visibility="false" output="true"', False),
    ('visibility=" true"', False),
    ('', False),
])
def test_input_visibility(attrs, visible):
    assert _parse_input(attrs).visibility is visible


@pytest.mark.parametrize("attrs, options", [
    ('fieldSeparator=";"', {"sep": ";"}),
    ('sep="," fieldSeparator=";"', {"sep": ";"}),
    ('skipLines="3"', {"skiprows": 3}),
    ('skipLines="abc"', {}),
    ('skiprows="5" skipLines="2"', {"skiprows": 2}),
    ('skiprows="abc"', {"skiprows": "abc"}),
    ('skiprows=" 4 "', {"skiprows": 4}),
    ('header="True"', {"header": 0}),
    ('header="FALSE"', {"header": None}),
    ('header="None"', {"header": None}),
    ('header="2"', {"header": 2}),
    ('header="-1"', {"header": "-1"}),
    ('header="Infer"', {"header": "Infer"}),
    ('header=""', {"header": ""}),
    ('recordSeparator="&#10;"', {"lineterminator": "\n"}),
    ('name="n" type="t" temporalFiles="a"', {"type": "t", "temporalFiles": "a"}),
])
def test_input_options(attrs, options):
    assert _parse_input(attrs).options == options


def test_option_order_follows_attributes_then_added_keys():
    inp = _parse_input('b="1" skiprows="x" fieldSeparator=";" a="2" recordSeparator="|" skipLines="4"')
    assert list(inp.options.items()) == [("b", "1"), ("skiprows", 4), ("a", "2"), ("sep", ";"),
                                         ("lineterminator", "|")]


def test_outputs_list_from_visible_inputs():
    spec = TarvelloSpecParser.parse(
        '<r><inputs><input id="1" visibility="true"/><input id="1" output="true"/>'
        '<input id="2"/></inputs></r>')
    assert len(spec.inputs) == 3 and spec.outputs == [OutputSpec("1")]


def _ports(inner):
    xml = f'<r><pipeline><node id="1" type="t">{inner}</node></pipeline></r>'
    return TarvelloSpecParser.parse(xml).nodes[0].input_ports


@pytest.mark.parametrize("inner, expected", [
    ('<inputPort name="df" sourceRef="3" value="v"/>', [(3, "v")]),
    ('<inputPort name="df" sourceRef="3, 5" value="v"/>', [(3, None), (5, None)]),
    ('<inputPort name="df" sourceRef="3,x,,5"/>', [(3, None), (5, None)]),
    ('<inputPort name="df" sourceRef=","/>', []),
    ('<inputPort name="df" sourceRef=" 3"/>', [(None, None)]),
    ('<inputPort name="df" sourceRef="abc"/>', [(None, None)]),
    ('<inputPort name="n">  42\n</inputPort>', [(None, "42")]),
    ('<inputPort name="n">  \n </inputPort>', [(None, None)]),
    ('<inputPort name="n" value="">text</inputPort>', [(None, "")]),
    ('<inputPort name="n">7<x/>tail</inputPort>', [(None, "7")]),
])
def test_input_ports(inner, expected):
    ports = _ports(inner)
    assert [(p.source_ref, p.value) for p in ports] == expected
    assert all(p.name in ("df", "n") for p in ports)


def test_list_ports_share_name_and_type():
    ports = _ports('<inputPort name="dfs" type="DATAFRAME" sourceRef="3,5"/>')
    assert ports == [InputPortSpec("dfs", None, 3, "DATAFRAME"), InputPortSpec("dfs", None, 5, "DATAFRAME")]


def test_nodes_and_output_ports():
    spec = TarvelloSpecParser.parse(
        '<r><pipeline><node type="filter"><outputPort name="result"/><outputPort id="" name="m"/>'
        '<outputPort id=" 7 " name="x" visibility="True" label="L"/></node><node/></pipeline></r>')
    a, b = spec.nodes
    assert (a.id, a.label, a.type) == ("None", "filter", "filter")
    assert (b.label, b.type) == (None, None)
    assert a.output_ports == [OutputPortSpec(0, "result", None, None, False),
                              OutputPortSpec(0, "m", None, None, False),
                              OutputPortSpec(7, "x", "L", None, True)]


def test_document_structure_rules():
    xml = ('<any schemaVersion="9"><pipeline><node id="n"/></pipeline><inputs><input id="a"/></inputs>'
           '<inputs><input id="b"/></inputs><pipeline><node id="m"/></pipeline><outputs/>'
           '<!-- c --><?pi x?></any>')
    spec = TarvelloSpecParser.parse(xml)
    assert [i.id for i in spec.inputs] == ["a"] and [n.id for n in spec.nodes] == ["n"]
    empty = TarvelloSpecParser.parse('<tarvello><inputs/><pipeline/></tarvello>')
    assert empty == TarvelloSpec()
    ns = TarvelloSpecParser.parse('<t xmlns="urn:x"><inputs><input id="1"/></inputs></t>')
    assert ns == TarvelloSpec()


def test_sources_path_text_bytes_and_declared_encoding(tmp_path, monkeypatch):
    xml = '<?xml version="1.0" encoding="UTF-8"?><tarvello><inputs><input id="1" label="Café"/></inputs></tarvello>'
    f = tmp_path / "spec.xml"
    f.write_text(xml, encoding="utf-8")
    expected = [InputSpec("1", "Café", None, "CSV")]
    assert TarvelloSpecParser.parse(f).inputs == expected
    assert TarvelloSpecParser.parse(str(f)).inputs == expected
    monkeypatch.chdir(tmp_path)
    assert TarvelloSpecParser.parse("spec.xml").inputs == expected
    assert TarvelloSpecParser.parse(xml).inputs == expected
    assert TarvelloSpecParser.parse(xml.encode()).inputs == expected
    latin = '<?xml version="1.0" encoding="ISO-8859-1"?><r><inputs><input label="é"/></inputs></r>'
    assert TarvelloSpecParser.parse(latin).inputs[0].label == "é"
    assert TarvelloSpecParser.parse(xml_spec="<r/>") == TarvelloSpec()


@pytest.mark.parametrize("bad, error", [
    ("<r><inputs>", etree.XMLSyntaxError),
    ("<r><pipeline><node><outputPort id='p1'/></node></pipeline></r>", ValueError),
    (None, (ValueError, TypeError)),
    (12, (ValueError, TypeError)),
    (pathlib.Path("/no/such/file.xml"), (ValueError, TypeError)),
])
def test_failures(bad, error):
    with pytest.raises(error):
        TarvelloSpecParser.parse(bad)


def test_directory_is_a_read_error(tmp_path):
    with pytest.raises((OSError, etree.LxmlError)):
        TarvelloSpecParser.parse(tmp_path)


def test_external_entities_and_network_are_not_loaded(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("TOPSECRET")
    xml = (f'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file://{secret}">]>'
           '<r><inputs><input id="1" label="&x;"/></inputs></r>')
    try:
        spec = TarvelloSpecParser.parse(xml)
    except etree.XMLSyntaxError:
        return  # refusing the entity is as good as not resolving it
    assert "TOPSECRET" not in repr(spec)


def test_long_text_is_parsed_as_xml():
    xml = "<r><inputs>" + "<input id='1'/>" * 500 + "</inputs></r>"
    assert len(TarvelloSpecParser.parse(xml).inputs) == 500
    assert TarvelloSpecParser.parse("<r>\x00</r>".replace("\x00", "")) == TarvelloSpec()


# -- queries ---------------------------------------------------------------

def _query_spec():
    return TarvelloSpec(
        inputs=[InputSpec("1", "a", "a.csv", "CSV", visibility=True),
                InputSpec("2", "b", "b.csv", "PARQUET", url="http://x")],
        nodes=[NodeSpec("3", "n", "filter", output_ports=[
                   OutputPortSpec(5, "result", visibility=True), OutputPortSpec(6, "mask"),
                   OutputPortSpec(7, "x", visibility="false")]),
               NodeSpec("4", "m", "join")],
        outputs=[OutputSpec("1")])


@pytest.mark.parametrize("tag, n_inputs, n_nodes", [
    ("Inputs", 2, 0), ("INPUT", 2, 0), ("Nodes", 0, 2), ("node", 0, 2),
    (" inputs", 0, 0), ("", 0, 0), ("outputs", 0, 0),
])
def test_select_by_tag(tag, n_inputs, n_nodes):
    result = _query_spec().select_by_tag(tag)
    assert (len(result.inputs), len(result.nodes), result.outputs) == (n_inputs, n_nodes, [])


def test_selections_share_records_not_lists():
    spec = _query_spec()
    result = spec.select_by_tag("inputs")
    result.inputs.pop()
    assert len(spec.inputs) == 2
    result.inputs[0].label = "changed"
    assert spec.inputs[0].label == "changed"
    assert result._name_map == {} and result.get_name(5) == "5"


def test_select_by_attribute_and_get_attribute():
    spec = _query_spec()
    assert [n.id for n in spec.select_by_attribute("id", "3").nodes] == ["3"]
    assert spec.select_by_attribute("id", 3) == TarvelloSpec()
    by_url = spec.select_by_attribute("url", None)
    assert [i.id for i in by_url.inputs] == ["1"] and len(by_url.nodes) == 2
    assert [i.id for i in spec.select_by_attribute(attribute="format", value="CSV").inputs] == ["1"]
    assert spec.get_attribute("id") == ["1", "2", "3", "4"]
    assert spec.get_attribute("type") == ["filter", "join"]
    assert spec.get_attribute("colour") == []
    assert spec.get_attribute("output_ports")[0] is spec.nodes[0].output_ports
    with pytest.raises(TypeError, match="attribute name must be string"):
        spec.get_attribute(1)
    assert TarvelloSpec().get_attribute(1) == []


def test_visibility_queries_and_lookups():
    spec = _query_spec()
    visible = spec.select_by_visibility()
    assert [i.id for i in visible.inputs] == ["1"] and visible.nodes == [spec.nodes[0]]
    assert len(visible.nodes[0].output_ports) == 3
    got = spec.get_visible()
    assert got[0] is spec.inputs[0] and [p.id for p in got[1:]] == [5, 7]
    assert spec.get_output_port_by_id("7") is spec.nodes[0].output_ports[2]
    assert spec.get_node_for_output_port(7) is spec.nodes[0]
    for missing in ("07", " 7", 7.0, 99):
        assert spec.get_output_port_by_id(missing) is None
        assert spec.get_node_for_output_port(missing) is None
    empty = TarvelloSpec()
    assert empty.select_by_visibility() == TarvelloSpec() and empty.get_visible() == []


def test_names_kedro_reserves_take_the_collision_suffix():
    spec = TarvelloSpec(
        inputs=[InputSpec("1", "Parameters", "a", "CSV"), InputSpec("2", "params", "b", "CSV")],
        nodes=[NodeSpec("3", "parameters", "t", output_ports=[OutputPortSpec(4, "x", "parameters")])])
    assert [spec.get_name(i) for i in ("1", "2", 4)] == ["parameters_1", "params", "parameters_4"]


def test_many_attributes_are_read_in_linear_time():
    import time
    attrs = " ".join(f'opt{i}="{i}"' for i in range(40_000))
    start = time.perf_counter()
    inp = _parse_input(f'id="1" label="wide" {attrs} location="w.csv"')
    assert time.perf_counter() - start < 5.0  # the quadratic reading took 15 s
    assert len(inp.options) == 40_000 and inp.options["opt39999"] == "39999"
    assert list(inp.options)[:2] == ["opt0", "opt1"] and inp.location == "w.csv"
