// The fixed files that make the directory a Kedro project: pyproject.toml
// and the package's settings.py.
#include "wrapper.hpp"

namespace wrapper {

namespace {

// Composes pyproject.toml and settings.py from fixed text blocks, so their content depends only on
// the installed Kedro version and the hooks flag. Each generator joins its blocks and hands the
// text to write_if_changed, which leaves the file alone when nothing differs. The blocks are TOML
// and Python source, so their quotes, indentation and line ends are part of the result.
constexpr const char* kPyprojectHead =
    "[tool.kedro]\n"
    "package_name = \"viz_wrapper\"\n"
    "project_name = \"Viz Wrapper\"\n"
    "kedro_init_version = \"";

// Begins with the quote that closes kedro_init_version; the head ends with the opening one, so
// only the bare version may stand between them.
constexpr const char* kPyprojectTail =
    "\"\n"
    "\n"
    "[project]\n"
    "name = \"viz_wrapper\"\n"
    "version = \"0.1.0\"\n"
    "description = \"Auto-generated wrapper\"\n"
    "requires-python = \">=3.10\"\n"
    "dependencies = [\n"
    "    \"kedro\", \n"
    "    \"kedro-datasets\", \n"
    "    \"pandas\", \n"
    "    \"pyarrow\", \n"
    "    \"tarvello\"\n"
    "]\n"
    "\n"
    "[tool.setuptools.packages.find]\n"
    "where = [\"src\"]\n"
    "namespaces = false";

// The two environments are the conf/base and conf/local directories that ensure_directories makes.
// Kedro lets the run environment override the base, so an entry in conf/local wins over the
// generated one of the same name. This loader is also why plain_copy escapes "${".
constexpr const char* kConfigBlock =
    "from kedro.config import OmegaConfigLoader\n"
    "\n"
    "CONFIG_LOADER_CLASS = OmegaConfigLoader\n"
    "CONFIG_LOADER_ARGS = {\"base_env\": \"base\", \"default_run_env\": \"local\"}";

// Kedro-Viz also registers these two hooks through its plug-in entry point;
// the plug-in's own registration is switched off in both variants so the
// hooks run exactly once with the flag and never without it.
constexpr const char* kVizHooksBlock =
    "try:\n"
    "    from kedro_viz.integrations.kedro.hooks import DatasetStatsHook\n"
    "    from kedro_viz.integrations.kedro.run_hooks import PipelineRunStatusHook\n"
    "    HOOKS = (DatasetStatsHook(), PipelineRunStatusHook())\n"
    "except ImportError:\n"
    "    HOOKS = ()\n"
    "DISABLE_HOOKS_FOR_PLUGINS = (\"kedro-viz\", \"kedro-telemetry\")";

constexpr const char* kNoHooksBlock =
    "HOOKS = ()\n"
    "DISABLE_HOOKS_FOR_PLUGINS = (\"kedro-viz\", \"kedro-telemetry\")";

// The patch replaces preview on the two classes themselves, so it covers all their instances once
// settings.py is imported; a row [1, NaT] comes out as [1, None]. Loading and saving are
// untouched. The outer try keeps settings.py importable when pandas or kedro_datasets cannot be
// imported, at the price of an unpatched preview.
constexpr const char* kPreviewPatchBlock =
    "# Workaround for pydantic-core bug: pd.NaT passes isinstance(x, datetime)\n"
    "# but NaT.year returns nan (float), crashing Pydantic's JSON serializer.\n"
    "# Replace NaT with None in preview output only.\n"
    "try:\n"
    "    import pandas as _pd\n"
    "    from functools import wraps\n"
    "    _NaTType = type(_pd.NaT)\n"
    "\n"
    "    def _patch_preview_nat(cls):\n"
    "        _orig = cls.preview\n"
    "        @wraps(_orig)\n"
    "        def preview(self, *args, **kwargs):\n"
    "            result = _orig(self, *args, **kwargs)\n"
    "            if isinstance(result, dict) and 'data' in result:\n"
    "                result['data'] = [\n"
    "                    [None if isinstance(v, _NaTType) else v for v in row]\n"
    "                    for row in result['data']\n"
    "                ]\n"
    "            return result\n"
    "        cls.preview = preview\n"
    "\n"
    "    from kedro_datasets.pandas import ParquetDataset, CSVDataset\n"
    "    _patch_preview_nat(ParquetDataset)\n"
    "    _patch_preview_nat(CSVDataset)\n"
    "except Exception:\n"
    "    pass";

py::object generate_pyproject(tv::Args& a) {
  // Taken from the imported package, so a different Kedro version changes the text and the next
  // build rewrites the file.
  std::string version = tv::str(tv::own_attr("kedro").attr("__version__"));
  std::string text = std::string(kPyprojectHead) + version + kPyprojectTail;
  write_if_changed(tv::join(path_of(wrapper_dir(a[0])), {"pyproject.toml"}), tv::text(text));
  return py::none();
}

py::object generate_settings(tv::Args& a) {
  const char* hooks = tv::truthy(a[1]) ? kVizHooksBlock : kNoHooksBlock;
  // No block ends with a newline, so "\n\n" leaves exactly one blank line between two blocks.
  std::string text = std::string(kConfigBlock) + "\n\n" + hooks + "\n\n" + kPreviewPatchBlock;
  write_if_changed(tv::join(path_of(wrapper_dir(a[0])), {"src", "viz_wrapper", "settings.py"}), tv::text(text));
  return py::none();
}

}  // namespace

void add_settings_methods(py::dict& ns) {
  const char* mod = "tarvello.wrapper";
  ns["_generate_pyproject"] =
      tv::function(mod, "ManagedProjectBuilder._generate_pyproject", tv::Signature({tv::arg("self")}, "None"),
                   generate_pyproject, "Write pyproject.toml with the Kedro version in use.");
  // The default of true applies to a direct call without the flag; build passes its own value.
  ns["_generate_settings"] =
      tv::function(mod, "ManagedProjectBuilder._generate_settings",
                   tv::Signature({tv::arg("self"), tv::arg("include_viz_hooks").ann("bool").def(true)}, "None"),
                   generate_settings, "Write src/viz_wrapper/settings.py, with or without the Kedro-Viz hooks.");
}

}  // namespace wrapper
