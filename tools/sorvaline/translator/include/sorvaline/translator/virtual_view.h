// The test by which the sync skips a provider's virtual folders (Gmail's
// All Mail, Starred, Important and Chats), whose messages also live in
// real folders.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sorvaline::translator {

// `attrs` are the folder's attributes as the LIST answer gives them.
bool is_virtual_view(std::string_view name, const std::vector<std::string>& attrs);

}  // namespace sorvaline::translator
