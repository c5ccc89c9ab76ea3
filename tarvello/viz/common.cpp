/*
 * Reads wall-clock time through Python and supplies one shared logger.
 */
#include "viz.hpp"

namespace viz {

double wall_clock() { return tv::own_attr("time").attr("time")().cast<double>(); }

const tv::Logger& log() {
  static const tv::Logger logger(MOD);
  return logger;
}

}  // namespace viz
