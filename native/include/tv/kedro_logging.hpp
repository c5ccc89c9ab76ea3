// The quiet logging configuration for Kedro (`#include <tv/kedro_logging.hpp>`):
// Kedro's own loggers at WARNING, every other logger as configured.  The
// orchestrator points KEDRO_LOGGING_CONFIG at a file of this text, and the
// generated project's "conf/logging.yml" is seeded with it.
#pragma once

namespace tv {

inline constexpr const char* quiet_kedro_logging =
    "version: 1\n"
    "disable_existing_loggers: False\n"
    "loggers:\n"
    "  kedro:\n"
    "    level: WARNING\n";

}  // namespace tv
