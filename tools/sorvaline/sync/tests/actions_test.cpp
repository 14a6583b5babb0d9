// Server actions and the IDLE watch against a real Dovecot.
#include <atomic>
#include <thread>

#include "sync_fixture.h"

using namespace tovu_test;
namespace sv = sorvaline::sync;

namespace {

TEST_F(SyncTest, WatchInboxWakesOnNewMail) {
  // Mail keeps arriving until the watch returns, so a message delivered
  // before IDLE began cannot leave the watch waiting out its period.
  std::atomic<bool> woke{false};
  std::thread writer([this, &woke] {
    auto s = dc.session(user, dc.pass);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (s && !woke && std::chrono::steady_clock::now() < until) {
      (void)s->append("INBOX", "", message("a@b.c", "wake", "up"));
      for (int i = 0; i < 20 && !woke; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto r = sv::watch_inbox(settings(), std::chrono::seconds(30));
  woke = true;
  writer.join();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r.value());  // woken by the news, not by the end of the period
}

TEST_F(SyncTest, FetchAttachmentAndItsErrors) {
  std::string mime =
      "From: a@b.c\r\nSubject: att\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=XX\r\n\r\n"
      "--XX\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
      "--XX\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--XX--\r\n";
  ASSERT_TRUE(imap->append("INBOX", "", mime).ok());
  auto p = sv::fetch_attachment(settings(), "INBOX", 1, 0);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->name, "r.pdf");
  EXPECT_EQ(p->bytes, "%PDF-");
  auto missing = sv::fetch_attachment(settings(), "INBOX", 1, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(),
            "the server\u2019s copy of this message has no attachment 2 (it may be a stale local record)");
  auto nouid = sv::fetch_attachment(settings(), "INBOX", 99, 0);
  ASSERT_FALSE(nouid.ok());
  EXPECT_EQ(nouid.error(), "the server did not return uid 99");
  auto nobox = sv::set_seen(settings(), "Nowhere", 1, true);
  ASSERT_FALSE(nobox.ok());
  EXPECT_EQ(nobox.error().rfind("SELECT Nowhere failed: NO", 0), 0u) << nobox.error();
  auto badmove = sv::server_move(settings(), "INBOX", 1, "Missing");
  ASSERT_FALSE(badmove.ok());
  EXPECT_EQ(badmove.error().rfind("COPY uid 1 to Missing failed: ", 0), 0u) << badmove.error();
}

// Without UIDPLUS a plain EXPUNGE would also remove other messages marked
// \Deleted; this server offers MOVE, which moves the one message alone.
class QuirksTest : public SyncTest {
 protected:
  QuirksTest() { env_var = "TOVU_DOVECOT_QUIRKS_ENV"; }
};

TEST_F(QuirksTest, MoveWithoutUidplusNeverExpungesOtherMessages) {
  put("INBOX", "one");
  put("INBOX", "two");
  put("INBOX", "three");
  ASSERT_TRUE(imap->create("Archive").ok());
  ASSERT_TRUE(imap->select("INBOX").ok());
  ASSERT_TRUE(imap->uid_store(3, "+FLAGS", "(\\Deleted)").ok());  // the user's own pending delete
  auto r = sv::server_move(settings(), "INBOX", 1, "Archive");
  ASSERT_TRUE(r.ok()) << r.error();
  auto info = imap->select("INBOX");
  EXPECT_EQ(info->exists, 2u);  // only the moved one left
  auto marked = imap->uid_search("DELETED");
  ASSERT_TRUE(marked.ok());
  EXPECT_EQ(*marked, std::vector<uint32_t>{3});  // the user's pending delete is still there
  ASSERT_TRUE(imap->select("Archive").ok());
  EXPECT_EQ(imap->uid_search("ALL")->size(), 1u);
}

TEST_F(QuirksTest, IdleDeadlineHoldsAgainstKeepAlives) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = sv::watch_inbox(settings(), std::chrono::milliseconds(3000));
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value());
  EXPECT_LT(took, std::chrono::seconds(6));
}

}  // namespace
