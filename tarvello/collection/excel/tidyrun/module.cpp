// tarvello.collection.excel.tidyrun: the Excel tidy engine.  Declarative
// tidy steps, the engine that applies them to its own copy of a table and
// logs each one, the compiler from a region mapping to a step pipeline, and
// the pipeline executor with its report for retries.
#include "tidyrun.hpp"

PYBIND11_MODULE(tidyrun, m) {
  tv::init_shared(m);
  m.doc() = "Excel tidy engine: tidy steps, TidyEngine, the region-mapping compiler and the executor.";
  tidyrun::bind_startup(m);   // logging, typing, numpy, pandas, openpyxl, pydantic, schemas, logger
  tidyrun::bind_steps(m);     // TransformationStep, TransformationPipeline
  tidyrun::bind_engine(m);    // TidyEngine
  tidyrun::bind_compiler(m);  // generate_column_range, compile_region_mapping_to_pipeline
  tidyrun::bind_executor(m);  // execute_pipeline
}
