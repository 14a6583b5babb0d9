// Handles as peers claim them: which ones are refused outright, and the
// form in which two handles are compared, so that "Alice", "alice ",
// "аlice" (Cyrillic а) and "alice" count as one name. Thread-safe, pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace messaging {

// Why a claimed handle is refused, or nothing when it may be taken: a
// handle that is no UTF-8 or holds a control, format or otherwise
// invisible character (zero-width space, bidi controls) could be shown as
// another one.
std::optional<std::string> handle_refusal(std::string_view handle);

// The handle trimmed of white space, case folded and reduced to its ICU
// confusable skeleton: two handles a reader could take for one another
// have the same skeleton.
std::string handle_skeleton(std::string_view handle);

}  // namespace messaging
