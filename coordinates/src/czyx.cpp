/*
 * Prints a record address as dotted or labelled text.
 */
#include "tovucoords/czyx.h"

namespace tovucoords {

std::string to_text(Czyx at) {
  // std::to_string takes each byte as an int, so 70 prints as digits.
  return std::to_string(at.c) + "." + std::to_string(at.z) + "." + std::to_string(at.y) + "." +
         std::to_string(at.x);
}

std::string debug_text(Czyx at) {
  return "Czyx { c: " + std::to_string(at.c) + ", z: " + std::to_string(at.z) +
         ", y: " + std::to_string(at.y) + ", x: " + std::to_string(at.x) + " }";
}

}  // namespace tovucoords
