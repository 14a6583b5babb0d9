// Whole files for tests: read (empty when missing) and written.
#pragma once

#include <filesystem>
#include <string>

namespace testsupport {

std::string slurp(const std::filesystem::path& path);
void put(const std::filesystem::path& path, const std::string& bytes);

}  // namespace testsupport
