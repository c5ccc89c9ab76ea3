"""Built-in copy of the function catalogue schema "TransformGraph.xsd".

Generated from tarvello/TransformGraph.xsd when the build is configured
(tarvello/portlist/xsd_data.py.in); edit the schema file, not this module.
"""

_TRANSFORMGRAPH_XSD = r'''<?xml version="1.0" encoding="UTF-8"?>
<!--
  TransformGraph: the catalogue of transformation functions that the nodes of a
  tarvello pipeline specification name.  Each top-level complexType describes one
  function: its appinfo carries the function name (the node type), its sequence
  lists the input ports (the operation's keyword parameters).  The comment before
  a complexType or a port element is its description.
-->
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" elementFormDefault="unqualified">

  <!-- Types a port value can have. -->
  <xs:simpleType name="PortType">
    <xs:restriction base="xs:string">
      <xs:enumeration value="DATAFRAME"/>
      <xs:enumeration value="IMAGE"/>
      <xs:enumeration value="COLUMN_NAME"/>
      <xs:enumeration value="COLUMN_NAME_OR_LIST"/>
      <xs:enumeration value="LIST"/>
      <xs:enumeration value="FLOAT"/>
      <xs:enumeration value="INTEGER"/>
      <xs:enumeration value="BOOLEAN"/>
      <xs:enumeration value="STRING"/>
      <xs:enumeration value="JSON"/>
      <xs:enumeration value="DICT"/>
    </xs:restriction>
  </xs:simpleType>

  <!-- Port kinds: connected ports take a dataset, static ports a value written in the node. -->
  <xs:simpleType name="ConnectedDataFramePort"><xs:restriction base="xs:string"/></xs:simpleType>
  <xs:simpleType name="Image"><xs:restriction base="xs:string"/></xs:simpleType>
  <xs:simpleType name="StaticColumnNamePort"><xs:restriction base="xs:string"/></xs:simpleType>
  <xs:simpleType name="StaticColumnNameOrListPort"><xs:restriction base="xs:string"/></xs:simpleType>
  <xs:simpleType name="StaticListPort"><xs:restriction base="xs:string"/></xs:simpleType>
  <xs:simpleType name="StaticFloatPort"><xs:restriction base="xs:double"/></xs:simpleType>
  <xs:simpleType name="StaticIntegerPort"><xs:restriction base="xs:integer"/></xs:simpleType>
  <xs:simpleType name="StaticBooleanPort"><xs:restriction base="xs:boolean"/></xs:simpleType>
  <xs:simpleType name="StaticStringPort"><xs:restriction base="xs:string"/></xs:simpleType>

  <!-- Smallest value of a column, or of a plain list of values. -->
  <xs:complexType name="calculate_min">
    <xs:annotation>
      <xs:appinfo>
        <function name="calculate_min" group="statistics"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Column whose minimum is taken. -->
      <xs:element name="column" type="StaticColumnNamePort" minOccurs="0"/>
      <xs:choice minOccurs="0">
        <!-- Input table; takes precedence over input_list. -->
        <xs:element name="df" type="ConnectedDataFramePort" minOccurs="0"/>
        <!-- Values to reduce when no table is connected. -->
        <xs:element name="input_list" type="StaticListPort" minOccurs="0"/>
      </xs:choice>
    </xs:sequence>
  </xs:complexType>

  <!-- Largest value of a column, or of a plain list of values. -->
  <xs:complexType name="calculate_max">
    <xs:annotation>
      <xs:appinfo>
        <function name="calculate_max" group="statistics"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Column whose maximum is taken. -->
      <xs:element name="column" type="StaticColumnNamePort" minOccurs="0"/>
      <xs:choice minOccurs="0">
        <!-- Input table; takes precedence over input_list. -->
        <xs:element name="df" type="ConnectedDataFramePort" minOccurs="0"/>
        <!-- Values to reduce when no table is connected. -->
        <xs:element name="input_list" type="StaticListPort" minOccurs="0"/>
      </xs:choice>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose value in a column is strictly less than a number. -->
  <xs:complexType name="filter_less_than">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_less_than" group="filter"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column compared with the value. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Upper bound, exclusive (nanoseconds since the epoch for date columns). -->
      <xs:element name="value" type="StaticFloatPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose value in a column is strictly greater than a number. -->
  <xs:complexType name="filter_greater_than">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_greater_than" group="filter"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column compared with the value. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Lower bound, exclusive (nanoseconds since the epoch for date columns). -->
      <xs:element name="value" type="StaticFloatPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose value in a column lies between two bounds, both inclusive. -->
  <xs:complexType name="filter_in_range">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_in_range" group="filter"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column compared with the bounds. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Lower bound, inclusive. -->
      <xs:element name="min_value" type="StaticFloatPort"/>
      <!-- Upper bound, inclusive. -->
      <xs:element name="max_value" type="StaticFloatPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose value in a column equals the given value. -->
  <xs:complexType name="filter_equal">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_equal" group="filter"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column compared with the value. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Value to match; converted to a number on numeric columns. -->
      <xs:element name="value" type="StaticStringPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the rows whose value in a column differs from the given value. -->
  <xs:complexType name="filter_not_equal">
    <xs:annotation>
      <xs:appinfo>
        <function name="filter_not_equal" group="filter"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column compared with the value. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Value to exclude; converted to a number on numeric columns. -->
      <xs:element name="value" type="StaticStringPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the n rows with the largest values of a column, in rank order. -->
  <xs:complexType name="get_top_n">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_top_n" group="selection"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column that ranks the rows. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Number of rows to keep. -->
      <xs:element name="n" type="StaticIntegerPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep a share of the rows with the largest values of a column, in rank order. -->
  <xs:complexType name="get_top_percentage">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_top_percentage" group="selection"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column that ranks the rows. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Share of the rows to keep (0.25 keeps a quarter, at least one row when positive). -->
      <xs:element name="fraction" type="StaticFloatPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep the n rows with the smallest values of a column, in rank order. -->
  <xs:complexType name="get_bottom_n">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_bottom_n" group="selection"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column that ranks the rows. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Number of rows to keep. -->
      <xs:element name="n" type="StaticIntegerPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep a share of the rows with the smallest values of a column, in rank order. -->
  <xs:complexType name="get_bottom_percentage">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_bottom_percentage" group="selection"/>
        <notes>
          With return_mask set, the node publishes two outputs:
          "result" (the kept rows) and "mask" (one boolean column per input row).
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column that ranks the rows. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Share of the rows to keep (0.25 keeps a quarter, at least one row when positive). -->
      <xs:element name="fraction" type="StaticFloatPort"/>
      <!-- When true, return the selection together with a boolean row mask (ports result and mask). -->
      <xs:element name="return_mask" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Mean of every numeric column per group, or over the whole table. -->
  <xs:complexType name="aggregate_mean">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_mean" group="aggregate"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns that form the groups; none reduces the whole table. -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Text appended to the name of every aggregated column. -->
      <xs:element name="suffix" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Number of rows per group, or of the whole table, in the column count. -->
  <xs:complexType name="aggregate_count">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_count" group="aggregate"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns that form the groups; none counts the whole table. -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Sum of every numeric column per group, or over the whole table. -->
  <xs:complexType name="aggregate_sum">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_sum" group="aggregate"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns that form the groups; none reduces the whole table. -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Text appended to the name of every aggregated column. -->
      <xs:element name="suffix" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Median of every numeric column per group, or over the whole table. -->
  <xs:complexType name="aggregate_median">
    <xs:annotation>
      <xs:appinfo>
        <function name="aggregate_median" group="aggregate"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns that form the groups; none reduces the whole table. -->
      <xs:element name="group_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Text appended to the name of every aggregated column. -->
      <xs:element name="suffix" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add a column holding the same value on every row. -->
  <xs:complexType name="add_label">
    <xs:annotation>
      <xs:appinfo>
        <function name="add_label" group="columns"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Name of the new column (Semantic: COLUMN_NAME) -->
      <xs:element name="label" type="StaticStringPort"/>
      <!-- Value written on every row. -->
      <xs:element name="value" type="StaticStringPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Keep only the named columns, in the order given. -->
  <xs:complexType name="select_columns">
    <xs:annotation>
      <xs:appinfo>
        <function name="select_columns" group="columns"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns to keep. -->
      <xs:element name="columns" type="StaticColumnNameOrListPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Remove the named columns. -->
  <xs:complexType name="drop_columns">
    <xs:annotation>
      <xs:appinfo>
        <function name="drop_columns" group="columns"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns to remove. -->
      <xs:element name="columns" type="StaticColumnNameOrListPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Rename one column. -->
  <xs:complexType name="rename_column">
    <xs:annotation>
      <xs:appinfo>
        <function name="rename_column" group="columns"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Current name of the column. -->
      <xs:element name="old_name" type="StaticColumnNamePort"/>
      <!-- New name of the column. -->
      <xs:element name="new_name" type="StaticStringPort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Number of rows of a table. -->
  <xs:complexType name="count_rows">
    <xs:annotation>
      <xs:appinfo>
        <function name="count_rows" group="rows"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Rows between two positions, the end excluded; negative positions count from the end. -->
  <xs:complexType name="slice_rows">
    <xs:annotation>
      <xs:appinfo>
        <function name="slice_rows" group="rows"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- First position kept; none starts at the first row. -->
      <xs:element name="start" type="StaticIntegerPort" minOccurs="0"/>
      <!-- Position where the slice ends, excluded; none runs to the last row. -->
      <xs:element name="stop" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Sort the rows by one or more columns. -->
  <xs:complexType name="sort_values">
    <xs:annotation>
      <xs:appinfo>
        <function name="sort_values" group="rows"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Sort keys, the first one primary. -->
      <xs:element name="columns" type="StaticColumnNameOrListPort"/>
      <!-- Sort from smallest to largest. -->
      <xs:element name="ascending" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Random selection of rows, drawn without replacement. -->
  <xs:complexType name="sample_rows">
    <xs:annotation>
      <xs:appinfo>
        <function name="sample_rows" group="rows"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Seed that makes the draw reproducible. -->
      <xs:element name="seed" type="StaticIntegerPort" minOccurs="0"/>
      <xs:choice minOccurs="0">
        <!-- Number of rows to draw. -->
        <xs:element name="n" type="StaticIntegerPort" minOccurs="0"/>
        <!-- Share of the rows to draw. -->
        <xs:element name="fraction" type="StaticFloatPort" minOccurs="0"/>
      </xs:choice>
    </xs:sequence>
  </xs:complexType>

  <!-- Euclidean distance of every row's point from a reference point. -->
  <xs:complexType name="calc_distance">
    <xs:annotation>
      <xs:appinfo>
        <function name="calc_distance" group="derive"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column of x coordinates. -->
      <xs:element name="x_col" type="StaticColumnNamePort"/>
      <!-- Column of y coordinates. -->
      <xs:element name="y_col" type="StaticColumnNamePort"/>
      <!-- x coordinate of the reference point. -->
      <xs:element name="ref_x" type="StaticFloatPort"/>
      <!-- y coordinate of the reference point. -->
      <xs:element name="ref_y" type="StaticFloatPort"/>
      <!-- Name of the distance column (Semantic: COLUMN_NAME) -->
      <xs:element name="target_col" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Ratio of two columns, in the column ratio. -->
  <xs:complexType name="calc_ratio">
    <xs:annotation>
      <xs:appinfo>
        <function name="calc_ratio" group="derive"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column of numerators. -->
      <xs:element name="numerator_col" type="StaticColumnNamePort"/>
      <!-- Column of denominators. -->
      <xs:element name="denominator_col" type="StaticColumnNamePort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Merge two or more tables on key columns; clashing columns take their table's name as suffix. -->
  <xs:complexType name="join">
    <xs:annotation>
      <xs:appinfo>
        <function name="join" group="combine"/>
        <notes>
          Each connected table is named after its dataset; the name suffixes
          the columns that clash between tables.
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Tables to merge, in merge order. -->
      <xs:element name="dfs" type="ConnectedDataFramePort" minOccurs="0" maxOccurs="unbounded"/>
      <!-- Key columns; none uses the columns all tables share. -->
      <xs:element name="on" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Kind of merge: inner, left, right, outer or cross. -->
      <xs:element name="how" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Stack tables on top of each other. -->
  <xs:complexType name="union">
    <xs:annotation>
      <xs:appinfo>
        <function name="union" group="combine"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Tables to stack, in order. -->
      <xs:element name="dfs" type="ConnectedDataFramePort" minOccurs="0" maxOccurs="unbounded"/>
      <!-- Number the result rows afresh instead of keeping their labels. -->
      <xs:element name="ignore_index" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Turn columns into rows: one row per identifier and former column. -->
  <xs:complexType name="melt">
    <xs:annotation>
      <xs:appinfo>
        <function name="melt" group="reshape"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns kept on every output row. -->
      <xs:element name="id_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Columns turned into rows; none takes every other column. -->
      <xs:element name="value_columns" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Name of the column holding the former column names. -->
      <xs:element name="var_name" type="StaticStringPort" minOccurs="0"/>
      <!-- Name of the column holding the values. -->
      <xs:element name="value_name" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Add, subtract, multiply or divide a column by another column or by a constant. -->
  <xs:complexType name="arithmetic_op">
    <xs:annotation>
      <xs:appinfo>
        <function name="arithmetic_op" group="derive"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Left operand column. -->
      <xs:element name="left_column" type="StaticColumnNamePort"/>
      <!-- One of ADD, SUB, PROD or DIV. -->
      <xs:element name="operator" type="StaticStringPort" minOccurs="0"/>
      <!-- Name of the result column (Semantic: COLUMN_NAME) -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
      <xs:choice minOccurs="0">
        <!-- Right operand column; takes precedence over constant. -->
        <xs:element name="right_column" type="StaticColumnNamePort" minOccurs="0"/>
        <!-- Right operand when no column is given. -->
        <xs:element name="constant" type="StaticFloatPort" minOccurs="0"/>
      </xs:choice>
    </xs:sequence>
  </xs:complexType>

  <!-- Rescale a column by min-max or z-score. -->
  <xs:complexType name="normalize_column">
    <xs:annotation>
      <xs:appinfo>
        <function name="normalize_column" group="derive"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column to rescale. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- minmax or zscore. -->
      <xs:element name="method" type="StaticStringPort" minOccurs="0"/>
      <!-- Name of the result column; defaults to the column name with _norm. -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Sort the values of a column into equal-width or equal-frequency bins. -->
  <xs:complexType name="discretize">
    <xs:annotation>
      <xs:appinfo>
        <function name="discretize" group="derive"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column to bin. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Number of bins. -->
      <xs:element name="bins" type="StaticIntegerPort" minOccurs="0"/>
      <!-- uniform (equal width) or quantile (equal frequency). -->
      <xs:element name="strategy" type="StaticStringPort" minOccurs="0"/>
      <!-- Name of the bin column; defaults to the column name with _bin. -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
      <!-- One label per bin; none numbers the bins from 0. -->
      <xs:element name="labels" type="StaticListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Year, month, day, day of year or weekday of a date column. -->
  <xs:complexType name="extract_date_part">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_date_part" group="time_series"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Date column. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- YEAR, MONTH, DAY, DAY_OF_YEAR or WEEKDAY. -->
      <xs:element name="part" type="StaticStringPort"/>
      <!-- Name of the new column. -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Centred rolling mean, sum, minimum, maximum or deviation, or a running sum, optionally per group. -->
  <xs:complexType name="rolling_statistics">
    <xs:annotation>
      <xs:appinfo>
        <function name="rolling_statistics" group="time_series"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column to summarise. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Rows per window; required except for CUMSUM. -->
      <xs:element name="window_size" type="StaticIntegerPort" minOccurs="0"/>
      <!-- MEAN, SUM, MIN, MAX, STD or CUMSUM. -->
      <xs:element name="function" type="StaticStringPort" minOccurs="0"/>
      <!-- Columns within whose groups the statistic runs. -->
      <xs:element name="group_by" type="StaticColumnNameOrListPort" minOccurs="0"/>
      <!-- Name of the new column. -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Shift a column by a number of rows; positive periods lag, negative ones lead. -->
  <xs:complexType name="lag_lead">
    <xs:annotation>
      <xs:appinfo>
        <function name="lag_lead" group="time_series"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column to shift. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Number of rows to shift by. -->
      <xs:element name="periods" type="StaticIntegerPort" minOccurs="0"/>
      <!-- Name of the new column. -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Move the dates of a column by a number of calendar or clock units. -->
  <xs:complexType name="offset_datetime">
    <xs:annotation>
      <xs:appinfo>
        <function name="offset_datetime" group="time_series"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Date column. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Number of units to move by. -->
      <xs:element name="offset" type="StaticIntegerPort"/>
      <!-- YEARS, MONTHS, WEEKS, DAYS, HOURS, MINUTES or SECONDS. -->
      <xs:element name="unit" type="StaticStringPort"/>
      <!-- Name of the new column. -->
      <xs:element name="output_column" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Forecast a series with a random forest, with simulated intervals. -->
  <xs:complexType name="forecast_time_series">
    <xs:annotation>
      <xs:appinfo>
        <function name="forecast_time_series" group="time_series"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column of dates. -->
      <xs:element name="date_col" type="StaticColumnNamePort"/>
      <!-- Column of values to forecast. -->
      <xs:element name="value_col" type="StaticColumnNamePort"/>
      <!-- Number of periods to forecast. -->
      <xs:element name="horizon" type="StaticIntegerPort" minOccurs="0"/>
      <!-- Also score the model on a held-out tail of the series. -->
      <xs:element name="perform_split_test" type="StaticBooleanPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Turn a JSON document into a table. -->
  <xs:complexType name="flatten_json">
    <xs:annotation>
      <xs:appinfo>
        <function name="flatten_json" group="json"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Parsed JSON document (Semantic: JSON) -->
      <xs:element name="data" type="ConnectedDataFramePort"/>
      <!-- Dotted path of keys leading to the records. -->
      <xs:element name="root_key" type="StaticStringPort" minOccurs="0"/>
      <!-- Comma-separated names given to the result columns. -->
      <xs:element name="columns" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Nodes of the graph held in a JSON document, as a table. -->
  <xs:complexType name="extract_json_nodes">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_json_nodes" group="graph"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Parsed JSON document (Semantic: JSON) -->
      <xs:element name="data" type="ConnectedDataFramePort"/>
      <!-- DEFAULT for a nested tree, CYTOSCAPE for a Cytoscape element document. -->
      <xs:element name="flavor" type="StaticStringPort" minOccurs="0"/>
      <!-- Dotted path of keys leading to the graph. -->
      <xs:element name="root_key" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Edges of the graph held in a JSON document, as a table. -->
  <xs:complexType name="extract_json_edges">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_json_edges" group="graph"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Parsed JSON document (Semantic: JSON) -->
      <xs:element name="data" type="ConnectedDataFramePort"/>
      <!-- DEFAULT for a nested tree, CYTOSCAPE for a Cytoscape element document. -->
      <xs:element name="flavor" type="StaticStringPort" minOccurs="0"/>
      <!-- Dotted path of keys leading to the graph. -->
      <xs:element name="root_key" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Coordinates, country name and country codes of the place names in a column. -->
  <xs:complexType name="geocode_location">
    <xs:annotation>
      <xs:appinfo>
        <function name="geocode_location" group="geo"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column of place names. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- country, city or unknown (countries first, then cities). -->
      <xs:element name="scope" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Outline of every country of an alpha-3 code column, as GeoJSON text. -->
  <xs:complexType name="get_country_contours">
    <xs:annotation>
      <xs:appinfo>
        <function name="get_country_contours" group="geo"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column of alpha-3 country codes. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Indicators of the most frequent lemmatised labels of a free-text label column, in long form. -->
  <xs:complexType name="nlp_binarize_labels_auto">
    <xs:annotation>
      <xs:appinfo>
        <function name="nlp_binarize_labels_auto" group="nlp"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column of label lists. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Largest number of labels kept. -->
      <xs:element name="max_labels" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Indicators of labels matched approximately against a given vocabulary, in long form. -->
  <xs:complexType name="nlp_binarize_labels_hinted">
    <xs:annotation>
      <xs:appinfo>
        <function name="nlp_binarize_labels_hinted" group="nlp"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Column of label lists. -->
      <xs:element name="column" type="StaticColumnNamePort"/>
      <!-- Vocabulary the labels are matched against. -->
      <xs:element name="hints" type="StaticListPort"/>
      <!-- Largest number of labels kept. -->
      <xs:element name="max_labels" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Tree edge list with counts and sums from a sequence of path columns, under one root row. -->
  <xs:complexType name="hierarchical_rollup">
    <xs:annotation>
      <xs:appinfo>
        <function name="hierarchical_rollup" group="aggregate"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input table. -->
      <xs:element name="df" type="ConnectedDataFramePort"/>
      <!-- Columns that form the levels of the tree, from the top. -->
      <xs:element name="path_columns" type="StaticColumnNameOrListPort"/>
      <!-- Column summed per node; none counts rows. -->
      <xs:element name="value_column" type="StaticColumnNamePort" minOccurs="0"/>
      <!-- Label of the root row. -->
      <xs:element name="root_label" type="StaticStringPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Detect and tidy the tables of an Excel workbook with a language model. -->
  <xs:complexType name="tidy_excel_data">
    <xs:annotation>
      <xs:appinfo>
        <function name="tidy_excel_data" group="excel"/>
        <notes>
          The tables come out as one partitioned dataset. The API key is read
          from the environment variable GOOGLE_API_KEY.
        </notes>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Path of the workbook. -->
      <xs:element name="path_excel" type="StaticStringPort"/>
      <!-- Attempts per table before giving up. -->
      <xs:element name="max_retries" type="StaticIntegerPort" minOccurs="0"/>
      <!-- Free text describing the workbook, passed to the model. -->
      <xs:element name="file_context" type="StaticStringPort" minOccurs="0"/>
      <!-- Table names already in use, to keep new names distinct. -->
      <xs:element name="previous_table_names" type="StaticListPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Sampled table of pixel coordinates, channels and values of an image. -->
  <xs:complexType name="image_to_dataframe">
    <xs:annotation>
      <xs:appinfo>
        <function name="image_to_dataframe" group="image"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input image. -->
      <xs:element name="image" type="Image"/>
      <!-- gray for one channel, anything else for RGBA. -->
      <xs:element name="color_format" type="StaticStringPort" minOccurs="0"/>
      <!-- Pixel budget from which the sampling step is derived. -->
      <xs:element name="max_pixels" type="StaticIntegerPort" minOccurs="0"/>
      <!-- Sampling step; none derives it from max_pixels. -->
      <xs:element name="sample_step" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Sampled table of the values of one channel of an image. -->
  <xs:complexType name="extract_channel">
    <xs:annotation>
      <xs:appinfo>
        <function name="extract_channel" group="image"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input image. -->
      <xs:element name="image" type="Image"/>
      <!-- Channel to extract: gray, r, g, b or a. -->
      <xs:element name="channel" type="StaticStringPort" minOccurs="0"/>
      <!-- Pixel budget from which the sampling step is derived. -->
      <xs:element name="max_pixels" type="StaticIntegerPort" minOccurs="0"/>
      <!-- Sampling step; none derives it from max_pixels. -->
      <xs:element name="sample_step" type="StaticIntegerPort" minOccurs="0"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Size, bands, format and mode of an image, as a one-row table. -->
  <xs:complexType name="image_metadata">
    <xs:annotation>
      <xs:appinfo>
        <function name="image_metadata" group="image"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Input image. -->
      <xs:element name="image" type="Image"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Run a screened Python snippet on copies of the connected tables; the snippet assigns its table to result. -->
  <xs:complexType name="execute_code">
    <xs:annotation>
      <xs:appinfo>
        <function name="execute_code" group="code"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Python code that assigns the output table to result. -->
      <xs:element name="code" type="StaticStringPort"/>
      <!-- Tables handed to the code; one table is named df, several keep their dataset names. -->
      <xs:element name="df" type="ConnectedDataFramePort" minOccurs="0" maxOccurs="unbounded"/>
    </xs:sequence>
  </xs:complexType>

  <!-- Concatenate the partitions of a partitioned dataset, with their position in __partition__. -->
  <xs:complexType name="concat_partitions">
    <xs:annotation>
      <xs:appinfo>
        <function name="concat_partitions" group="combine"/>
      </xs:appinfo>
    </xs:annotation>
    <xs:sequence>
      <!-- Partitions of a partitioned dataset (Semantic: DICT) -->
      <xs:element name="partitioned" type="ConnectedDataFramePort"/>
    </xs:sequence>
  </xs:complexType>

</xs:schema>
'''


def get_transformgraph_xsd():
    """Return the whole TransformGraph.xsd document as text."""
    return _TRANSFORMGRAPH_XSD
