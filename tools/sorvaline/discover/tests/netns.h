// Tests of discovery run in network and mount namespaces of their own:
// only a loopback interface (nothing can leave the machine), a private
// hosts file naming the test domains, and a CA bundle that adds the test
// CAs. The namespaces are entered before main, while the process has one
// thread.
#pragma once

#include <string>

namespace netns {

// Empty when the namespaces are in place, else why not.
const std::string& failure();

// Replaces `target` for this process (and its children) with `source`.
bool bind_file(const std::string& source, const std::string& target, std::string* why);

}  // namespace netns
