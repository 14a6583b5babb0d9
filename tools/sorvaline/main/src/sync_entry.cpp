#include "sorvaline/entries.h"

namespace sorvaline {

core::Result<SyncSummary> run_account_sync(atrest::AtRest&, const SyncRequest&,
                                           const std::function<void(const std::string&)>&) {
  return core::fail("this build of sorvaline has no account sync");
}

}  // namespace sorvaline
