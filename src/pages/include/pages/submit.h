// Form submissions of viewed pages: the submitted fields as one JSON
// record at the form's target.
//
// A page is outside content, so it never picks an arbitrary record to
// overwrite: submissions go only into the form plane (the plane of
// --form-target), and never over a record that is not a submission.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"
#include "shell/app.h"
#include "tovucoords/czyx.h"

namespace pages {

inline constexpr const char* kFormKind = "tovu-form";

struct Submitted {
  std::string coord;
  std::uint64_t seq = 0;
};

struct TargetRefusal {
  std::uint16_t status = 400;
  std::string message;
};

// The page's "__target" when it is a coordinate on the form plane, else
// --form-target. Refused: no --form-target (400), a target on another
// plane (403).
std::variant<tovucoords::Czyx, TargetRefusal> choose_target(const std::optional<tovucoords::Czyx>& form_target,
                                                           const std::optional<std::string>& page_target);

// The record body (pretty, keys ascending).
std::string submission_json(const std::map<std::string, std::string>& fields, tovucoords::Czyx target,
                            std::uint64_t now);

// Writes under the store lock and flushes. A record at the target that is
// not a submission (or cannot be read) is left untouched: kind denied.
core::Result<Submitted> submit_form(shell::App& app, tovucoords::Czyx target,
                                    const std::map<std::string, std::string>& fields);

}  // namespace pages
