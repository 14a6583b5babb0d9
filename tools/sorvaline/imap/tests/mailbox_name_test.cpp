// Mailbox names in modified UTF-7, decoded for display only.
#include <gtest/gtest.h>

#include "sorvaline/imap/mailbox_name.h"

namespace {

TEST(MailboxName, DisplayTable) {
  struct Case {
    const char* sent;
    const char* shown;
  } cases[] = {
      {"INBOX", "INBOX"},
      {"R&AOk-unions", "R\xC3\xA9unions"},                       // Réunions
      {"Projets/R&AOk-unions", "Projets/R\xC3\xA9unions"},       // the separator stays
      {"&-Co", "&Co"},                                           // "&-" is a plain "&"
      {"&ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},    // 日本語
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},                          // a surrogate pair
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},
      // Not modified UTF-7: shown as sent.
      {"R&AOk", "R&AOk"},            // the run never closes
      {"a&A*k-b", "a&A*k-b"},        // not Base64
      {"&2D0-", "&2D0-"},            // a lone high surrogate
      {"&AO-", "&AO-"},              // left-over bits that are not zero
  };
  for (const auto& c : cases) EXPECT_EQ(sorvaline::imap::display_mailbox_name(c.sent), c.shown) << c.sent;
}

}  // namespace
