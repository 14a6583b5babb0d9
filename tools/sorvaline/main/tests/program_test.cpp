// The real sorvaline program, started as a child process over stores that
// the test writes through the same libraries the desktop program uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "atrest_test/store_faults.h"
#include "tovustore/store_files.h"
#include "core/fs.h"
#include "core/proc/proc.h"
#include "sorvaline/cli.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/records.h"
#include "testsupport/temp_dir.h"

namespace {

using tovucoords::Czyx;

// Used both to write stores here and as the child's key, so the program can open what the tests
// sealed.
const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// Gives each test its own directory and two ways to reach a store in it: write() fills one from
// this process, run() starts the program over it. They must take turns, because a store admits one
// writer at a time.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("sorvaline-cli");
    dir = tmp->path;
    // Just a path; no store exists there until write() or a run opens it.
    image = dir + "/store.img";
  }
  void TearDown() override { tmp.reset(); }

  core::proc::RunOutput run(std::vector<std::string> args,
                            std::map<std::string, std::string> env = {{"SORVALINE_KEY_HEX", kSeed}},
                            std::string input = "") {
    // "env -i" starts the child with an empty environment. Without it, a key or XDG_DATA_HOME set
    // for the person running the tests would change the results, and HOME points into the test's
    // directory so a default store lands there.
    std::vector<std::string> argv = {"env", "-i", "HOME=" + dir + "/home"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(SORVALINE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = core::proc::run(argv, input, std::chrono::seconds(20));
    EXPECT_TRUE(r.ok()) << r.error();
    // When the program could not be run, the failure is already recorded and an empty result lets
    // the test go on to its own checks.
    return r.ok() ? *r : core::proc::RunOutput{};
  }

  // Opens the store as the desktop program would, writes, and closes it.
  void write(const std::function<void(atrest::AtRest&)>& fill, const std::string& seed = kSeed) {
    auto s = tovustore::durable::DurableStore::open(image);
    // A fatal assertion leaves just this helper, not the test that called it; the test continues
    // with the failure recorded.
    ASSERT_TRUE(s.ok()) << s.error().display();
    // Takes over the open store and lives until the end of this function, so the store is released
    // before a later run needs it.
    atrest::AtRest store(std::move(*s), *sorvaline::key_from_env(seed.c_str()));
    fill(store);
    ASSERT_TRUE(store.flush().ok());
  }
  static void page(atrest::AtRest& s, Czyx at, const std::string& body) {
    // The title "t" and type "k" are fixed; the dump test expects to see them in the header it
    // prints.
    ASSERT_TRUE(sorvaline::docs::put_page(s, at, "t", "k", body).ok());
  }

  std::optional<testsupport::TempDir> tmp;
  std::string dir, image;
};

// Compared whole, so a changed word or line order fails. The default store test expects the same
// text.
const char kEmptyList[] =
    "(no folder table in the store)\n"
    "store: 0 record(s) in the mail class; 0 body/bodies re-read and parsed\n"
    "accounts: none configured\n"
    "rules: none configured \xe2\x80\x94 the newsletter default still files list mail\n";

TEST_F(Program, ListOfAFreshStore) {
  // Nothing was written first: listing a path without a store succeeds and reports it as empty.
  auto r = run({"--list", "--store", image});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kEmptyList);
  EXPECT_EQ(r.err, "");
}

TEST_F(Program, ListShowsWhatWasWritten) {
  // Twenty characters longer than the 60 a listed subject may have.
  const std::string long_subject(80, 's');
  std::string umlauts;
  // Seventy two-byte characters. The listing keeps 60 of them, or 120 bytes, which shows that the
  // cut counts characters and cannot split one.
  for (int i = 0; i < 70; ++i) umlauts += "\xc3\xa4";
  write([&](atrest::AtRest& s) {
    // The rows cover odd tables: 257 does not fit in a byte and wraps to plane 1, so "Again one"
    // repeats INBOX's messages; the row without a name is listed as "?"; and "Empty" has no
    // messages at all.
    page(s, sorvaline::sync::kFolderTableAt,
         "[{\"account\":\"a1\",\"attrs\":\"\",\"index\":1,\"name\":\"INBOX\"},"
         "{\"index\":257,\"name\":\"Again one\"},{\"index\":2},{\"index\":3,\"name\":\"Empty\"}]");
    page(s, Czyx{70, 1, 1, 1}, "{\"subject\":\"" + long_subject + "\",\"uid\":1}");
    page(s, Czyx{70, 1, 1, 2}, "{\"subject\":\"" + umlauts + "\"}");
    // A body that is not JSON still counts as a message, but has no subject line.
    page(s, Czyx{70, 2, 1, 1}, "not json at all");
    // No folder row points to plane 4, so this one shows up in the store's total and nowhere else.
    page(s, Czyx{70, 4, 1, 1}, "{\"subject\":\"in no folder\"}");
    // Outside class 70, so it is left out of the mail count.
    page(s, Czyx{3, 1, 1, 1}, "{\"subject\":\"a peer message\"}");
    // The second account is missing or misusing its fields: no host or user gives "?", a port that
    // is text gives 993, and the text "false" is not a boolean, so TLS stays on. Only a real false
    // turns it off, as in the third.
    page(s, sorvaline::sync::kAccountsAt,
         "{\"accounts\":[{\"id\":\"a1\",\"name\":\"work\",\"host\":\"imap.example.org\","
         "\"port\":993,\"user\":\"me@example.org\",\"tls\":true},"
         "{\"name\":\"a-very-long-account-name\",\"port\":\"x\",\"tls\":\"false\"},"
         "{\"name\":\"plain\",\"host\":\"h\",\"port\":143,\"user\":\"u\",\"tls\":false}]}");
    // Field and mode are printed in lower case, and the quote and backslash in the pattern come
    // out escaped again. A rule without "enabled" counts as on.
    page(s, sorvaline::sync::kRulesAt,
         "{\"rules\":[{\"field\":\"Subject\",\"mode\":\"Contains\",\"pattern\":\"say \\\"hi\\\"\\\\\","
         "\"folder\":\"Greetings\"},{\"enabled\":false,\"field\":\"from\",\"mode\":\"equals\","
         "\"pattern\":\"x@y\",\"folder\":\"X\"}]}");
  });
  auto r = run({"--list", "--store", image});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string cut_umlauts;
  for (int i = 0; i < 60; ++i) cut_umlauts += "\xc3\xa4";
  const std::string dot = "    \xc2\xb7 ";
  EXPECT_EQ(r.out,
            "INBOX                    z=1   2    message(s)\n" + dot + std::string(60, 's') + "\n" +
                dot + cut_umlauts + "\n" +
                "Again one                z=1   2    message(s)\n" + dot + std::string(60, 's') +
                "\n" + dot + cut_umlauts + "\n" +
                "?                        z=2   1    message(s)\n"
                "Empty                    z=3   0    message(s)\n"
                "store: 4 record(s) in the mail class; 4 body/bodies re-read and parsed\n"
                "account work             imap.example.org:993 as me@example.org (TLS on)\n"
                "account a-very-long-account-name ?:993 as ? (TLS on)\n"
                "account plain            h:143 as u (TLS off)\n"
                "rule 1: if subject contains \"say \\\"hi\\\"\\\\\" -> Greetings\n"
                "rule 2: (off) if from equals \"x@y\" -> X\n");
}

TEST_F(Program, DumpShowsHeaderAndBody) {
  write([&](atrest::AtRest& s) {
    ASSERT_TRUE(sorvaline::sync::save_spam_settings(s, sorvaline::sync::SpamSettings{}).ok());
    // The length is spelled out: 3 letters, 2 bytes for the accented one, a space, the stray 0xff,
    // a space and 3 letters make 11.
    page(s, Czyx{70, 1, 1, 1}, std::string("caf\xc3\xa9 \xff end", 11));
    // A header with no fields set, to show that absent values print as None.
    tovucoords::TovuHeader bare;
    ASSERT_TRUE(s.put_record(Czyx{70, 1, 1, 2}, bare, atrest::view("x")).ok());
  });
  auto settings = run({"--dump", "70.0.0.8", "--store", image});
  EXPECT_EQ(settings.status, 0) << settings.err;
  EXPECT_EQ(settings.out,
            "title: Some(\"spam settings\")\ndoc_type: Some(\"mail-spam-settings\")\n"
            "size_bytes: Some(52)\n{\"allowed\":[],\"blocked\":[],\"min\":50,\"threshold\":0.9}\n");

  // A plus sign and leading zeros are accepted, so this names 70.1.1.1. The invalid byte prints as
  // the three-byte replacement character, while size_bytes still gives the stored 11.
  auto lossy = run({"--dump", "+70.001.1.01", "--store", image});
  EXPECT_EQ(lossy.status, 0) << lossy.err;
  EXPECT_EQ(lossy.out,
            "title: Some(\"t\")\ndoc_type: Some(\"k\")\nsize_bytes: Some(11)\n"
            "caf\xc3\xa9 \xef\xbf\xbd end\n");

  auto bare = run({"--dump", "70.1.1.2", "--store", image});
  EXPECT_EQ(bare.out, "title: None\ndoc_type: None\nsize_bytes: None\nx\n");
}

TEST_F(Program, DumpRefusals) {
  struct Case { std::string coord; int status; std::string err; };
  const Case cases[] = {
      {"70.0.0", 2, "bad coordinate \"70.0.0\": \"70.0.0\" is not c.z.y.x\n"},
      {"70.0.0.256", 2, "bad coordinate \"70.0.0.256\": \"70.0.0.256\": \"256\" is not 0..=255\n"},
      {"70..0.1", 2, "bad coordinate \"70..0.1\": \"70..0.1\": \"\" is not 0..=255\n"},
      {"70.0.0.1", 1, "no record at 70.0.0.1\n"},
      {"070.0.0.01", 1, "no record at 070.0.0.01\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"--dump", c.coord, "--store", image});
    EXPECT_EQ(r.status, c.status) << c.coord;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Also once the lock file is gone (cleared by hand as stale): the holder's
// lock on the log itself still refuses the program.
TEST_F(Program, StoreHeldByARunningProcessIsRefused) {
  // Stays open through both rounds, which makes this test process the holder that the refusal must
  // name.
  auto held = tovustore::durable::DurableStore::open(image);
  ASSERT_TRUE(held.ok());
  for (bool lock_file_removed : {false, true}) {
    SCOPED_TRACE(lock_file_removed ? "lock file removed" : "lock file in place");
    if (lock_file_removed) {
      ASSERT_TRUE(std::filesystem::remove(tovustore::durable::lock_path(image)));
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--list", "--store", image},
          std::vector<std::string>{"--dump", "70.0.0.1", "--store", image}}) {
      auto r = run(args);
      EXPECT_EQ(r.status, 101);
      EXPECT_EQ(r.err, "open store: Denied(\"store " + image + " is held by process " +
                           std::to_string(::getpid()) + "; one writer per store\")\n");
      EXPECT_EQ(r.out, "");
      // In the first round the file is the holder's own and must exist; it counts as a leftover
      // only once the test has removed it.
      EXPECT_FALSE(std::filesystem::exists(tovustore::durable::lock_path(image)) && lock_file_removed)
          << "the refused program left a lock file";
    }
  }
}

// The store's fault table through the program: a refused store gives the
// open's own error (a key that opens nothing, or none given, its own
// words) and every file as it was; a damaged record is dumped and listed
// as damaged with its coordinate and what is wrong, never left out or
// shown absent, and the next run answers as the table says.
TEST_F(Program, EveryStoreFaultAnswersInItsOwnWords) {
  using atrest_test::Stage;
  const std::string dot = "    \xc2\xb7 ";
  // The fixture stores hold neither accounts nor rules, so their listings end this way.
  const std::string kTail = "accounts: none configured\n"
                            "rules: none configured \xe2\x80\x94 the newsletter default still files list mail\n";
  // Each fault declares how the store should answer. A refused store is tried with a list, a sync
  // and a dump. One that opens is listed and its messages dumped. A damaged one is listed, then
  // rebuilt so a dump meets the damage first, and then dumped again to see what the following run
  // says.
  for (const atrest_test::Fault& fault : atrest_test::faults()) {
    SCOPED_TRACE(fault.name);
    // A fresh copy for each run that must meet the fault unseen.
    atrest_test::Outcome want;
    // Must run before the helpers below are used, since it sets the expected outcome they read.
    auto fresh = [&] {
      std::filesystem::remove_all(dir);
      atrest_test::build(dir);
      const auto built = atrest_test::files_of(dir);
      // Makes sure the untouched fixture has its clean marker and side index before the fault goes
      // in.
      ASSERT_TRUE(built.count("store.clean") && built.count("store.idx"));
      want = fault.apply(dir);
    };
    // Looked up again for each run, because the seed belongs to the fixture just built. Without
    // one the variable is not set at all.
    auto env = [&] {
      std::map<std::string, std::string> e;
      if (auto seed = atrest_test::seed_in(dir)) e["SORVALINE_KEY_HEX"] = *seed;
      return e;
    };
    // What the program says of a store it must refuse or find damaged.
    auto refuses = [&](const std::vector<std::string>& args, const atrest::StoreError& error) {
      // Snapshot for the comparison at the end: a refusal must leave the directory's files as they
      // were.
      const auto before = atrest_test::files_of(dir);
      auto r = run(args, env());
      // Tested first, because without a key the program stops before it can meet the store's own
      // error.
      if (fault.key_missing) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("SORVALINE_KEY_HEX is not set; ", 0), 0u) << r.err;
      } else if (atrest::is_key_refusal(error)) {
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, error.text +
                             ": none of its sealed records opens under SORVALINE_KEY_HEX (is it the identity of "
                             "another program?); nothing was changed\n");
      } else {
        EXPECT_EQ(r.status, 101);
        EXPECT_EQ(r.err, "open store: " + error.debug() + "\n");
      }
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(atrest_test::changed(before, atrest_test::files_of(dir)), "");
    };
    auto lists = [&](Stage stage, const atrest::StoreError& error) {
      auto r = run({"--list", "--store", image}, env());
      // Damage inside a store that opens is reported in the text; the listing itself still
      // succeeds.
      EXPECT_EQ(r.status, 0) << r.err;
      // A damaged folder table is said in its place; its messages still count.
      const bool table = stage == Stage::damaged && want.at == atrest_test::kFolderTable;
      const bool message = stage == Stage::damaged && !table;
      // With the folder table unreadable there are no folder names to list under, so one line
      // replaces the folder and the loop below adds no subjects.
      std::string out = table ? "folder table at 70.0.0.1 " + atrest::unreadable_text(error) + "\n"
                              : "INBOX                    z=1   4    message(s)\n";
      for (const atrest_test::Message& m : atrest_test::messages()) {
        if (table) break;
        // The damaged message keeps its place in the order, with its coordinate and the reason
        // where the subject would be.
        out += dot + (message && m.at == want.at ? tovucoords::to_text(m.at) + " " + atrest::unreadable_text(error)
                                                 : m.subject) +
               "\n";
      }
      // Of 4 messages, 3 could be parsed and 1 is reported damaged. A damaged folder table is not
      // a message, so the total then stays at 4 and 4.
      out += message ? "store: 4 record(s) in the mail class; 3 body/bodies re-read and parsed\n"
                       "store: 1 record(s) damaged or unreadable, listed above\n"
                     : "store: 4 record(s) in the mail class; 4 body/bodies re-read and parsed\n";
      EXPECT_EQ(r.out, out + kTail);
    };
    auto dumps = [&](const atrest_test::Message& m, Stage stage, const atrest::StoreError& error) {
      auto r = run({"--dump", tovucoords::to_text(m.at), "--store", image}, env());
      // The damage concerns one record; its neighbours must still dump normally.
      if (stage == Stage::damaged && m.at == want.at) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "record at " + tovucoords::to_text(m.at) + " " + atrest::unreadable_text(error) + "\n");
        EXPECT_EQ(r.out, "");
        return;
      }
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.out.find("\"subject\":\"" + m.subject + "\""), std::string::npos) << r.out;
    };

    fresh();
    if (want.stage == Stage::refused) {
      // One copy serves all three commands, as each refusal is checked to change nothing. The
      // middle one is a sync, given a password so it does not wait for standard input.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"--list", "--store", image},
            std::vector<std::string>{"--pass", "pw", "--store", image},
            std::vector<std::string>{"--dump", "70.1.1.1", "--store", image}})
        refuses(args, want.error);
      if (atrest::is_key_refusal(want.error)) {
        // The right seed still reads what was there.
        EXPECT_EQ(run({"--list", "--store", image}, {{"SORVALINE_KEY_HEX", atrest_test::fixture_seed()}}).status, 0);
      }
      continue;
    }
    lists(want.stage, want.error);
    if (want.stage == Stage::opens) {
      for (const auto& m : atrest_test::messages()) dumps(m, Stage::opens, {});
      continue;
    }
    // The listing has already met the damage, and a store may answer differently after that, so
    // the dump needs a copy that has not been read.
    fresh();
    // The folder table is not among the messages, so it gets an entry of its own; its subject goes
    // unused because a damaged dump returns early. Any other damaged coordinate must be found in
    // messages(), as the result is dereferenced directly.
    const atrest_test::Message target =
        want.at == atrest_test::kFolderTable
            ? atrest_test::Message{atrest_test::kFolderTable, "INBOX"}
            : *std::find_if(atrest_test::messages().begin(), atrest_test::messages().end(),
                            [&](const atrest_test::Message& m) { return m.at == want.at; });
    dumps(target, Stage::damaged, want.error);
    // The run after the one that met the damage.
    if (want.then == Stage::refused) {
      // For some faults the first read of the damage makes the next open fail, even for a
      // different record.
      refuses({"--dump", "70.1.1.1", "--store", image}, want.then_error);
    } else {
      // Where the store still opens, the damaged record keeps its error and the rest read as
      // usual.
      for (const auto& m : atrest_test::messages())
        dumps(m, want.then, want.then == Stage::damaged ? want.error : atrest::StoreError{});
    }
  }
}

// A record whose bytes fail their check is listed and dumped as damaged,
// with its coordinate and what is wrong, never left out or shown absent:
// a sealed body that does not open, and a log frame changed under the
// side index with the file's size and times kept, as bit rot leaves it.
// Once a read met the damage the store is no longer opened through the
// side index, and the next open reads the log and refuses, naming it.
TEST_F(Program, DamagedRecordsAreShownAsDamaged) {
  write([&](atrest::AtRest& s) {
    page(s, sorvaline::sync::kFolderTableAt, "[{\"index\":1,\"name\":\"INBOX\"}]");
    page(s, Czyx{70, 1, 1, 1}, "{\"subject\":\"sound\"}");
    auto sealed = s.seal(atrest::view("{\"subject\":\"rotten\"}"));
    ASSERT_TRUE(sealed.ok());
    (*sealed)[20] ^= 0x04;  // inside the ciphertext: GCM refuses it
    // Goes to the inner store directly, so the altered bytes are kept as they are. Their frame is
    // written after the change and matches it; the failure shows up when the body is unsealed.
    ASSERT_TRUE(s.store().put_record(Czyx{70, 1, 1, 2}, tovucoords::TovuHeader{}, *sealed).ok());
    page(s, Czyx{70, 1, 1, 3}, "{\"subject\":\"flipped on disk\"}");  // the log's last frame
  });
  const std::string wal_path = dir + "/store.wal";
  struct stat st {};
  ASSERT_EQ(::stat(wal_path.c_str(), &st), 0);
  std::string wal = core::read_file(wal_path).value();
  // The third byte from the end lies in the last frame, which holds 70.1.1.3.
  wal[wal.size() - 3] ^= 0x10;
  {
    std::FILE* f = std::fopen(wal_path.c_str(), "r+b");  // same inode and size
    ASSERT_NE(f, nullptr);
    std::fwrite(wal.data(), 1, wal.size(), f);
    std::fclose(f);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // Done after closing the file, since writing to it moved the times.
    ASSERT_EQ(::utimensat(AT_FDCWD, wal_path.c_str(), times, 0), 0);
  }
  const std::string kSealed =
      "damaged \xe2\x80\x94 corrupt: the sealed body at 70.1.1.2 does not open: it is damaged, or sealed under "
      "another key";
  // Stops before the byte offset, which depends on the layout of the log.
  const std::string kFrame =
      "damaged \xe2\x80\x94 corrupt: the record at 70.1.1.3 is damaged: it does not match its frame at byte ";

  // The order of the three runs matters. A body that does not unseal leaves the store usable, so
  // the listing still opens; the listing then reads the changed frame, and the last run is
  // refused.
  auto dump = run({"--dump", "70.1.1.2", "--store", image});
  EXPECT_EQ(dump.status, 1);
  EXPECT_EQ(dump.err, "record at 70.1.1.2 " + kSealed + "\n");
  EXPECT_EQ(dump.out, "");

  auto list = run({"--list", "--store", image});
  EXPECT_EQ(list.status, 0) << list.err;
  const std::string dot = "    \xc2\xb7 ";
  EXPECT_EQ(list.out.rfind("INBOX                    z=1   3    message(s)\n" + dot + "sound\n" + dot + "70.1.1.2 " +
                               kSealed + "\n" + dot + "70.1.1.3 " + kFrame,
                           0),
            0u)
      << list.out;
  // All three records are counted, but just "sound" could be parsed.
  EXPECT_NE(list.out.find("store: 3 record(s) in the mail class; 1 body/bodies re-read and parsed\n"
                          "store: 2 record(s) damaged or unreadable, listed above\n"),
            std::string::npos)
      << list.out;

  // Asks for the sound record, to show that the whole store is refused and not one coordinate.
  auto after = run({"--dump", "70.1.1.1", "--store", image});
  EXPECT_EQ(after.status, 101);
  EXPECT_EQ(after.err.rfind("open store: Corrupt(\"write-ahead log damaged at byte ", 0), 0u) << after.err;
  EXPECT_EQ(core::read_file(wal_path).value(), wal);  // left for a person to look at
}

// The engine's documents read by --list (folder table, accounts, rules):
// one whose sealed body does not open is said to be damaged, never shown
// as missing ("no folder table", "none configured").
TEST_F(Program, ADamagedDocumentIsListedAsDamaged) {
  struct Case {
    Czyx at;
    std::string said;  // what --list prints in place of the document
  };
  const std::string kWhy = " does not open: it is damaged, or sealed under another key";
  const Case cases[] = {
      {sorvaline::sync::kFolderTableAt, "folder table at 70.0.0.1 damaged \xe2\x80\x94 corrupt: the sealed body at 70.0.0.1" + kWhy},
      {sorvaline::sync::kAccountsAt, "accounts at 70.0.0.2 damaged \xe2\x80\x94 corrupt: the sealed body at 70.0.0.2" + kWhy},
      {sorvaline::sync::kRulesAt, "rules at 70.0.0.3 damaged \xe2\x80\x94 corrupt: the sealed body at 70.0.0.3" + kWhy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tovucoords::to_text(c.at));
    // Removes the previous case's store along with its directory, which has to exist again before
    // the next one is opened.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    write([&](atrest::AtRest& s) {
      page(s, sorvaline::sync::kFolderTableAt, "[{\"index\":1,\"name\":\"INBOX\"}]");
      page(s, Czyx{70, 1, 1, 1}, "{\"subject\":\"sound\"}");
      // The content does not matter, as it will not open; one body serves all three documents.
      auto sealed = s.seal(atrest::view("{\"accounts\":[],\"rules\":[]}"));
      ASSERT_TRUE(sealed.ok());
      (*sealed)[20] ^= 0x04;
      // Lands on the coordinate under test. For the folder table it replaces the readable page
      // written above.
      ASSERT_TRUE(s.store().put_record(c.at, tovucoords::TovuHeader{}, *sealed).ok());
    });
    auto r = run({"--list", "--store", image});
    EXPECT_EQ(r.status, 0) << r.err;
    // Picks the damage text for the document under test and the normal text for the other two, so
    // a fault in one must not change what is said of the others.
    auto line = [&](Czyx at, const std::string& normal) { return (at == c.at ? c.said : normal) + "\n"; };
    // The message is counted in each case, even when the folder table that would list it is
    // unreadable.
    EXPECT_EQ(r.out, line(sorvaline::sync::kFolderTableAt,
                          "INBOX                    z=1   1    message(s)\n    \xc2\xb7 sound") +
                         "store: 1 record(s) in the mail class; 1 body/bodies re-read and parsed\n" +
                         line(sorvaline::sync::kAccountsAt, "accounts: none configured") +
                         line(sorvaline::sync::kRulesAt,
                              "rules: none configured \xe2\x80\x94 the newsletter default still files list mail"));
  }
}

TEST_F(Program, KeyAndArgumentRefusals) {
  // The empty map leaves the key out of the child's environment altogether.
  auto missing = run({"--list", "--store", image}, {});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("SORVALINE_KEY_HEX is not set"), std::string::npos);
  // The added space makes 65 characters; it is refused, not trimmed.
  auto bad = run({"--list", "--store", image}, {{"SORVALINE_KEY_HEX", kSeed + " "}});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("exactly 64 hexadecimal digits"), std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat(image.c_str(), &st), 0);  // nothing was created

  auto unknown = run({"--list", "--Port=1"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "unknown argument: --Port=1\n");
}

TEST_F(Program, HelpListsEveryOptionAndExitsZero) {
  for (const char* word : {"--help", "-h"}) {
    // Before any key or store is looked at, and whatever follows it.
    auto help = run({"--list", word, "--bogus"}, {});
    EXPECT_EQ(help.status, 0) << word;
    EXPECT_EQ(help.err, "") << word;
    // Output must equal the text the library builds, byte for byte.
    EXPECT_EQ(help.out, sorvaline::usage_text()) << word;
    for (const sorvaline::OptionSpec& o : sorvaline::option_table()) {
      EXPECT_NE(help.out.find(std::string("  ") + o.name), std::string::npos) << o.name;
    }
  }
  struct stat st {};
  EXPECT_NE(::stat(image.c_str(), &st), 0);
}

TEST_F(Program, DefaultStoreIsInThePrivateDataDirectory) {
  // No "--store", so the path comes from the HOME that run() sets.
  auto r = run({"--list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kEmptyList);
  const std::string sdir = dir + "/home/.local/share/sorvaline";
  struct stat st {};
  ASSERT_EQ(::stat(sdir.c_str(), &st), 0);
  // The mask drops the file type bits; what remains must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The log is looked for as the sign that a store was opened here.
  EXPECT_EQ(::stat((sdir + "/store.wal").c_str(), &st), 0);

  // HOME is still set, so finding the store under the other directory shows that XDG_DATA_HOME
  // wins.
  auto xdg = run({"--list"}, {{"SORVALINE_KEY_HEX", kSeed}, {"XDG_DATA_HOME", dir + "/xdg"}});
  EXPECT_EQ(xdg.status, 0) << xdg.err;
  EXPECT_EQ(::stat((dir + "/xdg/sorvaline/store.wal").c_str(), &st), 0);
}

TEST_F(Program, SyncAccountLookup) {
  write([&](atrest::AtRest& s) {
    // Port 0 is not usable and is raised to 1, as the account line below shows.
    page(s, sorvaline::sync::kAccountsAt,
         "{\"accounts\":[{\"id\":\"a1\",\"name\":\"Work\",\"host\":\"h\",\"port\":0,\"user\":\"u\"}]}");
  });
  auto none = run({"--account", "home", "--store", image});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "no account \"home\" in " + image +
                          " \xe2\x80\x94 add one in the app: mail \xe2\x86\x92 \xe2\x9a\x99 mail "
                          "accounts\n");
  // Found: the account line comes first, then whatever the sync says.
  auto found = run({"--account", "WORK", "--store", image});
  // "WORK" finds "Work", so case is ignored, and the stored spelling is printed. The exit status
  // is left unchecked because it depends on what the sync to host "h" does.
  EXPECT_EQ(found.err.rfind("account Work \xe2\x80\x94 h:1 as u\n", 0), 0u) << found.err;
}

}  // namespace
