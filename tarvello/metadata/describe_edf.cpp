// EDF and BDF recordings described from their header: one field per signal
// channel, and the recording's facts with a usage hint for generated code.
#include "store_common.hpp"

namespace metadata::store {

namespace {

// Turns an open pyedflib reader into a pair: a list with one field per signal channel, and a dict
// of facts about the whole recording. describe_edf owns the reader and closes it on both the
// normal and the error path, while describe does all the reading in between and must finish before
// that close. The text below travels in the dict under "extract_with", so whoever receives the
// description learns how to pull samples from the reader.
const char* const kExtractWith =
    "This is an EDF file. The input variable is a pyedflib.EdfReader object, NOT a DataFrame. "
    "Use it directly: input_var.getSignalLabels(), input_var.readSignal(channel_index), "
    "input_var.getSampleFrequency(channel_index), input_var.getNSamples()[channel_index]. For "
    "partial reads use input_var.readSignal(channel_index, start_sample, n_samples) to load only "
    "the needed window instead of the full channel. Build a DataFrame from the extracted signals "
    "and assign to result.";

// The reader's file type codes (0 EDF, 1 EDF+, 2 BDF, 3 BDF+); the reader
// opens continuous recordings only.
py::dict file_types() {
  py::dict t;
  const char* names[] = {"EDF", "EDF+C", "BDF", "BDF+C"};
  for (int code = 0; code < 4; ++code) t[py::int_(code)] = names[code];
  return t;
}

py::object stripped(py::handle text) { return text.attr("strip")(); }

py::tuple describe(py::handle reader) {
  py::object n_signals = reader.attr("signals_in_file");
  py::object labels = reader.attr("getSignalLabels")();
  py::object start = reader.attr("getStartdatetime")();
  py::object duration = reader.attr("getFileDuration")();
  py::object code = reader.attr("filetype");
  // A code outside the table is reported as plain "EDF" and raises no error.
  py::object file_type = file_types().attr("get")(code, "EDF");

  py::object annotations = reader.attr("readAnnotations")();
  py::object annotation_count = py::int_(0);
  // The truth test makes sure there is a first element to index; the length of that element is
  // then the number of annotations, and an empty one leaves the count at 0.
  if (tv::truthy(annotations)) {
    py::object first_len = py::int_(py::len(annotations[py::int_(0)]));
    if (first_len > py::int_(0)) annotation_count = first_len;
  }

  py::list fields;
  py::object total = py::int_(0);
  py::dict seen;
  py::object counts = reader.attr("getNSamples")();
  py::object field = tv::own_attr("FieldMetadata");
  const long n = tv::int_of(n_signals).cast<long>();
  for (long i = 0; i < n; ++i) {
    py::int_ index(i);
    py::object label = stripped(labels[index]);
    // The skipped channel still uses up its index, so ids can have gaps: with annotations at index
    // 1 of 3, the fields get ids "1" and "3" and channel_index 0 and 2. Its samples stay out of
    // the total as well.
    if (label.equal(py::str("EDF Annotations"))) continue;
    // The dict holds, per stripped label, how many repeats have been met so far. Three channels
    // named "EEG" become "EEG", "EEG_1" and "EEG_2": the first stores 0, and each later one raises
    // the number before using it as a suffix.
    if (seen.contains(label)) {
      py::object again = py::object(seen[label]) + py::int_(1);
      seen[label] = again;
      label = label + py::str("_") + tv::to_str(again);
    } else {
      seen[label] = py::int_(0);
    }
    py::object rate = reader.attr("getSampleFrequency")(index);
    // The bounds are the physical limits declared in the header, not the extremes of the recorded
    // signal, so no samples have to be read for them.
    py::object lo = reader.attr("getPhysicalMinimum")(index);
    py::object hi = reader.attr("getPhysicalMaximum")(index);
    py::object unit = stripped(reader.attr("getPhysicalDimension")(index));
    py::object transducer = stripped(reader.attr("getTransducer")(index));
    py::object prefilter = stripped(reader.attr("getPrefilter")(index));
    // A plain integer, so the total stays a number in the statistics file.
    py::object samples = tv::int_of(counts[index]);
    total = total + samples;

    py::dict channel;
    channel["sampling_rate_hz"] = rate;
    // This is the reader's own zero-based index, the one readSignal expects; the field id is one
    // higher.
    channel["channel_index"] = index;
    if (tv::truthy(transducer)) channel["transducer"] = transducer;
    if (tv::truthy(prefilter)) channel["prefiltering"] = prefilter;
    // The distinct count is simply the channel's number of samples; no values are compared.
    fields.append(field(py::arg("id") = tv::to_str(py::int_(i + 1)), py::arg("name") = label,
                        py::arg("data_type") = "FLOAT", py::arg("min_value") = lo, py::arg("max_value") = hi,
                        py::arg("units") = tv::truthy(unit) ? unit : py::object(py::str("UNITLESS")),
                        py::arg("distinct_count") = samples, py::arg("info") = channel));
  }

  py::dict info;
  info["reader"] = "pyedflib.EdfReader";
  info["extract_with"] = kExtractWith;
  info["recording_start"] = start.attr("isoformat")();
  info["duration_seconds"] = duration;
  info["file_type"] = file_type;
  info["annotation_count"] = annotation_count;
  info["_total_samples"] = total;
  // The patient entry is optional twice over: the reader may lack the method, and an empty answer
  // adds no key.
  if (py::hasattr(reader, "getPatientName")) {
    py::object patient = reader.attr("getPatientName")();
    if (tv::truthy(patient)) info["patient_info"] = patient;
  }
  return py::make_tuple(fields, info);
}

py::object describe_edf(tv::Args& a) {
  py::object pyedflib = py::module_::import("pyedflib");
  py::object reader = pyedflib.attr("EdfReader")(tv::to_str(a[0]));
  py::tuple result;
  try {
    result = describe(reader);
  } catch (py::error_already_set&) {
    // A failing close replaces the reader's error.
    reader.attr("close")();
    throw;
  }
  // A close that fails here raises, and the finished result is dropped.
  reader.attr("close")();
  return result;
}

}  // namespace

void bind_edf(py::module_& m) {
  tv::def(m, "_describe_edf",
          tv::Signature({tv::arg("edf_path").ann("Union[str, Path]")}, "Tuple[List[FieldMetadata], Dict[str, Any]]"),
          describe_edf,
          "Describe an EDF or BDF recording: one field per signal channel, and the\n"
          "recording's facts (start, duration, file type, annotations, total samples).");
}

}  // namespace metadata::store
