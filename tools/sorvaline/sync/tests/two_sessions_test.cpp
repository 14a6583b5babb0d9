// A folder of several fetch batches is fetched over two sessions: what the
// store ends with is what one session would have stored (bodies, seats,
// flags, lines), whether the second session works, cannot sign in, cannot
// select the folder, or dies in the middle of a FETCH.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sync_fixture.h"

using namespace tovu_test;
namespace sv = sorvaline::sync;

namespace {

// Counts what one session reads, so a test can see the second one worked.
class CountingTransport : public sorvaline::imap::ForwardingTransport {
 public:
  CountingTransport(std::unique_ptr<Transport> inner, std::shared_ptr<std::atomic<std::size_t>> n)
      : ForwardingTransport(std::move(inner)), n_(std::move(n)) {}
  core::Result<std::size_t> read_some(char* buf, std::size_t cap) override {
    auto r = inner().read_some(buf, cap);
    if (r) *n_ += r.value();
    return r;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

// A slow server on the run's own session, so the second one surely signs
// in while there is still work to share. While the second session signs in
// the first one reads nothing: how long a sign-in takes on a busy machine
// must not decide how much is left to share.
class SlowTransport : public sorvaline::imap::ForwardingTransport {
 public:
  SlowTransport(std::unique_ptr<Transport> inner, std::shared_ptr<std::atomic<bool>> signing_in)
      : ForwardingTransport(std::move(inner)), signing_in_(std::move(signing_in)) {}
  core::Result<std::size_t> read_some(char* buf, std::size_t cap) override {
    for (int waited = 0; signing_in_->load() && waited < 10000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return inner().read_some(buf, std::min<std::size_t>(cap, 8192));
  }

 private:
  std::shared_ptr<std::atomic<bool>> signing_in_;
};

using Hook = sorvaline::imap::TransportHook;
using Opener = std::function<core::Result<sv::Session>(const sv::ServerSettings&)>;

// Opens the second session through `hook` (the first is open by then).
Opener through(Hook hook) {
  return [hook](const sv::ServerSettings& s) {
    sorvaline::imap::set_transport_hook(hook);
    auto out = sv::login_session(s);
    sorvaline::imap::set_transport_hook(nullptr);
    return out;
  };
}

class TwoSessionsTest : public SyncTest {
 protected:
  static constexpr std::size_t kBudget = 20000;

  // Two folders of mixed sizes and flags; a few messages are larger than
  // the budget and come alone.
  void seed() {
    ASSERT_TRUE(imap->create("Archive").ok());
    for (int i = 0; i < 36; ++i) {
      std::size_t size = i % 9 == 4 ? 25000 : 1500 + (i * 337) % 4000;
      std::string flags = i % 5 == 0 ? "(\\Seen)" : i % 7 == 0 ? "(\\Flagged \\Seen)" : "";
      ASSERT_TRUE(imap->append("INBOX", flags, message("p" + std::to_string(i) + "@example.org",
                                                        "inbox " + std::to_string(i), std::string(size, 'a' + i % 26)))
                      .ok());
    }
    for (int i = 0; i < 14; ++i)
      ASSERT_TRUE(imap->append("Archive", "", message("q@example.org", "archive " + std::to_string(i),
                                                      std::string(3000 + i * 100, 'z')))
                      .ok());
  }

  core::Result<sv::SyncOutcome> run(Opener open) {
    sv::SyncRequest r;
    r.account = "acct1";
    r.server = settings();
    r.keep = 100;
    r.fetch_budget = kBudget;
    r.open_second_session = std::move(open);
    r.cores = 4;  // two sessions on any machine
    return sv::sync_account(*store, r, nullptr);
  }

  void fresh_store() {
    store.reset();
    std::system(("rm -rf '" + dir + "'/*").c_str());
    open_store();
  }
};

TEST_F(TwoSessionsTest, StoresExactlyWhatOneSessionStores) {
  seed();
  auto refused = [](const sv::ServerSettings&) -> core::Result<sv::Session> { return core::fail("refused"); };
  auto one = run(refused);
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_EQ(one->stored, 50u) << dump_lines(*one);
  const auto expected = mail();
  ASSERT_EQ(expected.at("INBOX").size(), 36u);
  ASSERT_EQ(expected.at("Archive").size(), 14u);

  std::string other = dc.new_user("other");  // signs in, but has no Archive
  struct Case {
    const char* name;
    std::function<Opener(std::shared_ptr<std::atomic<std::size_t>>)> open;
    bool second_fetches;  // the second session brings a real share of the bodies
  };
  const Case cases[] = {
      {"second session works",
       [](auto n) {
         return through([n](std::unique_ptr<sorvaline::imap::Transport> t) {
           return std::unique_ptr<sorvaline::imap::Transport>(new CountingTransport(std::move(t), n));
         });
       },
       true},
      {"second sign-in fails", [&](auto) { return Opener(refused); }, false},
      {"second session cannot select the folder",
       [&](auto) {
         return Opener([&](const sv::ServerSettings& s) {
           sv::ServerSettings o = s;
           o.user = other;
           return sv::login_session(o);
         });
       },
       false},
      {"second session dies in the middle of a FETCH",
       [](auto) {
         return through([](std::unique_ptr<sorvaline::imap::Transport> t) {
           return std::unique_ptr<sorvaline::imap::Transport>(new CuttingTransport(std::move(t), 30000));
         });
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_store();
    auto read = std::make_shared<std::atomic<std::size_t>>(0);
    int opened = 0;
    Opener inner = c.open(read);
    auto signing_in = std::make_shared<std::atomic<bool>>(false);
    sorvaline::imap::set_transport_hook([signing_in](std::unique_ptr<sorvaline::imap::Transport> t) {
      return std::unique_ptr<sorvaline::imap::Transport>(new SlowTransport(std::move(t), signing_in));
    });
    auto out = run([&](const sv::ServerSettings& s) {
      ++opened;
      sorvaline::imap::set_transport_hook(nullptr);  // the second session reads at full speed
      signing_in->store(true);
      auto session = inner(s);
      signing_in->store(false);
      return session;
    });
    sorvaline::imap::set_transport_hook(nullptr);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->lines, one->lines);
    EXPECT_EQ(out->stored, 50u);
    EXPECT_EQ(mail(), expected);
    // Opened once for the run, and not again once it failed.
    EXPECT_EQ(opened, 1);
    if (c.second_fetches) {
      // Neither session runs more than a batch ahead of the other, so the
      // second brings about half of the 290 kB of bodies; which of the
      // 25 kB messages fall to it is timing, so the floor is a fifth.
      EXPECT_GT(read->load(), 60000u);
    }

    // Nothing new: one session, nothing fetched, nothing changed.
    auto again = run([&](const sv::ServerSettings&) -> core::Result<sv::Session> {
      ADD_FAILURE() << "a run with nothing to fetch opened a second session";
      return core::fail("not wanted");
    });
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->stored, 0u) << dump_lines(*again);
    EXPECT_EQ(mail(), expected);
  }
}

// The run's own session dies while the second is fetching: the folder
// ends with the usual failure line, nothing waits for ever, and the next
// run stores the rest once.
TEST_F(TwoSessionsTest, FirstSessionDyingKeepsWhatWasFetched) {
  seed();
  sorvaline::imap::set_transport_hook([](std::unique_ptr<sorvaline::imap::Transport> t) {
    return std::unique_ptr<sorvaline::imap::Transport>(new CuttingTransport(std::move(t), 60000));
  });
  auto cut = run(through(nullptr));
  sorvaline::imap::set_transport_hook(nullptr);
  ASSERT_TRUE(cut.ok()) << cut.error();
  EXPECT_TRUE(has_line(*cut, "Archive: fetch failed: the server closed the connection")) << dump_lines(*cut);
  EXPECT_LT(cut->stored, 50u);

  auto rest = run(nullptr);
  ASSERT_TRUE(rest.ok()) << rest.error();
  EXPECT_EQ(cut->stored + rest->stored, 50u) << dump_lines(*rest);
  auto m = mail();
  std::vector<std::string> inbox = subjects(m["INBOX"]), archive = subjects(m["Archive"]);
  ASSERT_EQ(inbox.size(), 36u);
  ASSERT_EQ(archive.size(), 14u);
  EXPECT_EQ(std::set<std::string>(inbox.begin(), inbox.end()).size(), 36u);
  EXPECT_EQ(std::set<std::string>(archive.begin(), archive.end()).size(), 14u);
}

}  // namespace
