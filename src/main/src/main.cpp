// tovu-zedazur: the desktop program. Everything lives in the tovu_app
// library; this is only the process entry.
#include <string>
#include <vector>

#include "tovu_app/startup.h"
#include "tovu_app/wiring.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tovu_app::run(args, tovu_app::Environment::from_process(), tovu_app::full_subsystems());
}
