// The directory requests against in-memory tables (and files where a
// store path is set).
#include "relay_server/directory_ops.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "relay_server/files.h"
#include "support.h"

namespace {

using core::crypto::as_bytes;
using namespace rtest;
using transport::RelayServerTables;

// Has the shape of a lower-case hex sha256; no page needs to hash to it.
const std::string kSha = std::string(64, 'a');

// Gives each number its own well-formed digest: 10 becomes 62 zeros followed by "0a". The buffer
// has room for 64 digits and the terminator.
std::string sha_of(int i) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064x", i);
  return buf;
}

// Calls the handler without a socket: answer frames collect in `w`, and a refusal comes back in
// the status.
core::Status publish_binding(RelayServerTables& t, Capture& w, const std::string& payload) {
  return transport::handle_bind(w, as_bytes(payload), t);
}

TEST(Binding, FirstKeyKeepsTheHandleAndOlderTimesAreRefused) {
  RelayServerTables t;
  auto ann = key(1), eve = key(2);
  Capture w;
  // The steps run in order on one table, each against what the earlier ones left. Time 100 sent
  // twice passes, as only a smaller time is older. The second key is refused even with the far
  // newer time 500, because the first key owns the handle.
  struct {
    std::string payload;
    std::string error;
  } steps[] = {
      {binding(ann, "ann", 100), ""},
      {binding(ann, "ann", 100), ""},
      {binding(ann, "ann", 99), "a binding for this handle is already newer"},
      {binding(eve, "ann", 500), "the handle ann is bound to another key at this relay"},
      {binding(ann, "ann", 101, "home:80/relay"), ""},
  };
  for (auto& s : steps) {
    std::size_t before = w.frames.size();
    auto r = publish_binding(t, w, s.payload);
    if (s.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_EQ(w.frames.size(), before + 1);
      EXPECT_EQ(w.last_kind(), transport::relay_kind::kBound);
      EXPECT_TRUE(w.frames.back().payload.empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), s.error);
      EXPECT_EQ(w.frames.size(), before) << "a refusal got an answer frame";
    }
  }
  // The time is 101 and not 500, so the refused binding left nothing behind.
  EXPECT_EQ(t.rendezvous.at("ann").ts, 101u);
  EXPECT_EQ(t.rendezvous.at("ann").reach, "home:80/relay");
}

TEST(Binding, OldStatementAndEmptyReachVerify) {
  RelayServerTables t;
  auto ann = key(1);
  Capture w;
  nlohmann::json old;
  old["handle"] = "ann";
  old["pub"] = hex(ann.public_key);
  // This signs the older form of the statement, which covers the handle, key and time but no
  // reach; the handler must accept it as well.
  old["sig"] = sign_hex(ann, transport::old_binding_statement("ann", hex(ann.public_key), 7));
  old["ts"] = 7;
  ASSERT_TRUE(publish_binding(t, w, old.dump()).ok());
  nlohmann::json empty_reach = nlohmann::json::parse(binding(ann, "ann", 8));
  // The empty reach is put in after signing and must still verify. It is then stored as no reach
  // at all.
  empty_reach["reach"] = "";
  ASSERT_TRUE(publish_binding(t, w, empty_reach.dump()).ok());
  EXPECT_FALSE(t.rendezvous.at("ann").reach.has_value());

  Capture l;
  ASSERT_TRUE(transport::handle_lookup(l, as_bytes(R"({"handle":"ann"})"), t).ok());
  EXPECT_EQ(l.last_kind(), transport::relay_kind::kFound);
  // The exact text fixes the key order and shows that a missing reach is sent as null, not left
  // out.
  EXPECT_EQ(l.last_text(), "{\"handle\":\"ann\",\"pub\":\"" + hex(ann.public_key) + "\",\"reach\":null,\"ts\":8}");
  // An unknown handle is a normal answer with its own frame kind, so the status is ok, unlike a
  // refused binding.
  ASSERT_TRUE(transport::handle_lookup(l, as_bytes(R"({"handle":"nobody"})"), t).ok());
  EXPECT_EQ(l.last_kind(), transport::relay_kind::kNoSuchHandle);
  EXPECT_EQ(l.last_text(), "{\"error\":\"no such handle\"}");
}

TEST(Binding, RefusalTexts) {
  RelayServerTables t;
  auto ann = key(1);
  // Starts from a valid signed binding and spoils one field, so each refusal can be traced to that
  // field. The signature is not made again.
  auto with = [&](const char* k, nlohmann::json v) {
    auto j = nlohmann::json::parse(binding(ann, "ann", 5));
    // A discarded value serves as the mark for "remove this field", since null would be a value a
    // client could send.
    if (v.is_discarded()) {
      j.erase(k);
    } else {
      j[k] = v;
    }
    return j.dump();
  };
  // An empty error stands for a parse failure. "abcd" is valid hex for two bytes, hence the "(2)"
  // in two of the texts. Changing the time from 5 to 6 keeps every field well formed and breaks
  // only the signature.
  struct {
    std::string payload;
    std::string error;
  } cases[] = {
      {"{", ""},
      {with("handle", nlohmann::json::value_t::discarded), "the binding names no handle"},
      {with("pub", 5), "the binding carries no key"},
      {with("sig", nlohmann::json::value_t::discarded), "the binding is not signed"},
      {with("ts", -1), "the binding has no timestamp"},
      {with("pub", "zz"), "the binding key is not hex: hex text holds a character that is not a hex digit"},
      {with("pub", "abcd"), "the binding key is not 32 bytes (2)"},
      {with("sig", "abcd"), "the binding signature is not 64 bytes (2)"},
      {with("ts", 6), "the binding signature does not verify"},
  };
  for (auto& c : cases) {
    Capture w;
    auto r = publish_binding(t, w, c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    if (c.error.empty()) {
      // The JSON parser's own words follow this prefix, so only the start of the text is compared.
      EXPECT_EQ(r.error().rfind("the binding is not JSON: ", 0), 0u) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(w.frames.empty());
  }
}

// Sends a listing through the handler as a client would and hands back the status, so callers can
// also test refusals.
core::Status list(RelayServerTables& t, const transport::ListingEntry& e) {
  Capture w;
  auto r = transport::handle_list(w, as_bytes(to_json(e).dump()), t);
  if (r) {
    EXPECT_EQ(w.last_text(), "{\"ok\":true}");
  }
  return r;
}

// Runs a search through the handler and returns the listings array from its answer, in the order
// sent.
nlohmann::json search(RelayServerTables& t, const std::string& field, const std::string& q) {
  Capture w;
  nlohmann::json req;
  req["field"] = field;
  req["q"] = q;
  EXPECT_TRUE(transport::handle_search(w, as_bytes(req.dump()), t).ok());
  EXPECT_EQ(w.last_kind(), transport::relay_kind::kDirectory);
  return nlohmann::json::parse(w.last_text())["listings"];
}

TEST(Listings, AreTiedToTheHostsBindingAndReplacedOnlyByTheirOwnKey) {
  RelayServerTables t;
  auto ann = key(1), eve = key(2);
  Capture w;
  ASSERT_TRUE(publish_binding(t, w, binding(ann, "ann", 1)).ok());
  ASSERT_TRUE(list(t, listing(ann, "ann", "7.1.1.2", "Garden", "roses", kSha, 10)).ok());
  // A host without a binding may list; one bound elsewhere may not.
  ASSERT_TRUE(list(t, listing(eve, "eve", "7.1.1.2", "Other", "x", sha_of(1), 11)).ok());
  // The entry is signed with eve's own key, but ann is bound to another one, so the host's binding
  // decides.
  auto stolen = list(t, listing(eve, "ann", "7.1.1.4", "Fake", "x", sha_of(2), 12));
  ASSERT_FALSE(stolen.ok());
  EXPECT_EQ(stolen.error(), "the listing for ann uses a key that is not its binding");
  // Another key naming ann's public hash does not remove ann's listing.
  ASSERT_TRUE(list(t, listing(eve, "eve", "7.1.1.6", "Copy", "x", kSha, 13)).ok());
  auto all = search(t, "summary", "");
  // The three are ann's page and eve's two; the refused one is absent, and the copy stands beside
  // ann's entry although both name the same hash.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["host"], "ann");
  // The owner publishing the same page again leaves one entry, now last.
  ASSERT_TRUE(list(t, listing(ann, "ann", "7.1.1.2", "Garden", "roses", kSha, 20)).ok());
  all = search(t, "summary", "");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["host"], "ann");
  EXPECT_EQ(all[2]["ts"], 20);
  // Keys come out in ascending order in a search answer.
  EXPECT_EQ(all[2].dump().rfind("{\"coord\":", 0), 0u);
  EXPECT_NE(all[2].dump().find("\"host\":\"ann\",\"pubkey\""), std::string::npos);
}

TEST(Listings, CapsPerHostAndInAll) {
  std::vector<transport::ListingEntry> list;
  auto ann = key(1);
  // add_listing is called directly, so only the caps are tested here. Fifty entries with times 100
  // to 149 fill one host's share.
  for (int i = 0; i < 50; ++i) transport::add_listing(list, listing(ann, "ann", "7.1.1." + std::to_string(i), "", "", sha_of(i), 100 + i));
  transport::add_listing(list, listing(ann, "ann", "7.1.2.0", "", "", sha_of(999), 1000));
  EXPECT_EQ(list.size(), 50u);
  // The host's cap turns the new entry away even though it is the newest; nothing older is dropped
  // for it.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.ts == 1000; }), 0);

  std::vector<transport::ListingEntry> full;
  // Each entry has its own host, so no host is near its share and only the cap over all listings
  // applies. They are pushed straight into the list with rising times from 10.
  for (int i = 0; i < 2000; ++i) full.push_back(listing(ann, "h" + std::to_string(i), "7.1.1.2", "", "", sha_of(i), 10 + i));
  transport::add_listing(full, listing(ann, "newcomer", "7.1.1.2", "", "", sha_of(5000), 99999));
  ASSERT_EQ(full.size(), 2000u);
  // At the overall cap it is the oldest that goes: h0, with time 10, made room for the newcomer.
  EXPECT_EQ(full.front().host, "h1");
  EXPECT_EQ(full.back().host, "newcomer");
}

TEST(Search, MatchesLowerCasedTextOfTheChosenField) {
  RelayServerTables t;
  auto ann = key(1);
  // The later time is listed first, so the order checked at the end cannot come from the order of
  // insertion.
  ASSERT_TRUE(list(t, listing(ann, "Ann", "7.1.1.2", "My garden", "ÉTÉ roses", sha_of(1), 2)).ok());
  ASSERT_TRUE(list(t, listing(ann, "Ann", "7.1.1.4", "Kitchen", "about a garden", sha_of(2), 1)).ok());
  EXPECT_EQ(search(t, "title", "GARDEN").size(), 1u);
  EXPECT_EQ(search(t, "Title", "GARDEN").size(), 1u);  // not "title": the summaries
  EXPECT_EQ(search(t, "Title", "GARDEN")[0]["coord"], "7.1.1.4");
  // Lower-casing has to reach beyond ASCII for this to match "ÉTÉ".
  EXPECT_EQ(search(t, "summary", "été").size(), 1u);
  EXPECT_EQ(search(t, "host", "ann").size(), 2u);
  // An unknown field name falls back to the summaries, and an empty query matches every one of
  // them.
  auto all = search(t, "whatever", "");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["ts"], 1);  // oldest first
  // A page nobody has rated carries no rating key, rather than a zero average.
  EXPECT_FALSE(all[0].contains("rating"));
}

TEST(Search, AnswerStaysWithinOneFrame) {
  std::vector<transport::ListingEntry> list;
  auto ann = key(1);
  // The titles alone come to 200,000 bytes, so the full list cannot fit in one answer.
  for (int i = 0; i < 2000; ++i)
    list.push_back(listing(ann, "h" + std::to_string(i), "7.1.1.2", std::string(100, 't'), "s", sha_of(i), i));
  std::string a = transport::search_answer(list, {}, "summary", "");
  EXPECT_LE(a.size(), transport::kMaxRelayPayload);
  auto j = nlohmann::json::parse(a);
  // Guards against an answer that fits only because nearly everything was dropped.
  ASSERT_GT(j["listings"].size(), 10u);
  EXPECT_LT(j["listings"].size(), 2000u);
  EXPECT_EQ(j["listings"][0]["ts"], 0);  // the oldest stay, the newest go
}

TEST(Ratings, OneKeyCountsOnceWhateverTheCaseOfItsHex) {
  RelayServerTables t;
  auto ann = key(1), bob = key(2);
  // The status is ok for a refused rating too; the frame kind tells the two apart, so the helper
  // returns it with the parsed answer.
  auto rate = [&](const std::string& payload) {
    Capture w;
    EXPECT_TRUE(transport::handle_rate(w, as_bytes(payload), t).ok());
    return std::make_pair(w.last_kind(), nlohmann::json::parse(w.last_text()));
  };
  auto [k1, a1] = rate(rating(ann, kSha, 5, 1));
  EXPECT_EQ(k1, transport::relay_kind::kRated);
  EXPECT_EQ(a1.dump(), "{\"avg\":5.0,\"count\":1,\"ok\":true}");
  // The same key written in upper case replaces ann's 5 with a 3 instead of adding a second vote,
  // so the count stays 1.
  auto [k2, a2] = rate(rating(ann, kSha, 3, 2, /*upper_key=*/true));
  EXPECT_EQ(a2["count"], 1);
  EXPECT_EQ(a2["avg"], 3.0);
  auto [k3, a3] = rate(rating(bob, kSha, 4, 3));
  EXPECT_EQ(a3["count"], 2);
  // Ann's 3 and bob's 4 average to 3.5.
  EXPECT_EQ(a3["avg"], 3.5);

  // An upper-case digest is checked lower-cased: signed as given, it fails.
  std::string upper(64, 'A');
  auto [k4, a4] = rate(rating(bob, upper, 4, 3));
  EXPECT_EQ(k4, transport::relay_kind::kRateRefused);
  EXPECT_EQ(a4["error"], "the rating signature does not verify");
  // Zero and six stars lie just outside the range, and the last digest is one digit short.
  for (std::string bad : {rating(ann, kSha, 0, 1), rating(ann, kSha, 6, 1), rating(ann, std::string(63, 'a'), 3, 1)}) {
    auto [k, a] = rate(bad);
    EXPECT_EQ(k, transport::relay_kind::kRateRefused);
    EXPECT_EQ(a["error"], "a rating needs the page's sha256 and one to five stars");
  }
  ASSERT_TRUE(list(t, listing(ann, "ann", "7.1.1.2", "t", "s", kSha, 1)).ok());
  auto hits = search(t, "summary", "");
  ASSERT_EQ(hits.size(), 1u);
  // The rating is joined to the listing by page hash. It is still 3.5 from two votes, so the
  // refused ratings changed nothing.
  EXPECT_EQ(hits[0]["rating"].dump(), "{\"avg\":3.5,\"count\":2}");
}

TEST(Files, AreWrittenByteExactWithoutATrailingNewline) {
  TempDir d;
  RelayServerTables t;
  // Only the bindings path is set; the listings and ratings files are kept beside it in the same
  // directory.
  t.store_path = d.file("rendezvous.json");
  auto ann = key(1), bob = key(2);
  Capture w;
  ASSERT_TRUE(publish_binding(t, w, binding(ann, "ann", 100)).ok());
  // The signature is taken from the table, so the comparison fixes the layout: two-space indent,
  // this field order, and no reach key when there is none.
  std::string sig = t.rendezvous.at("ann").sig;
  EXPECT_EQ(*core::read_file(d.file("rendezvous.json")),
            "[\n  {\n    \"handle\": \"ann\",\n    \"pubkey\": \"" + hex(ann.public_key) + "\",\n    \"ts\": 100,\n"
            "    \"sig\": \"" + sig + "\"\n  }\n]");
  Capture r;
  ASSERT_TRUE(transport::handle_rate(r, as_bytes(rating(ann, kSha, 5, 1)), t).ok());
  ASSERT_TRUE(transport::handle_rate(r, as_bytes(rating(bob, kSha, 4, 1)), t).ok());
  std::string a = hex(ann.public_key), b = hex(bob.public_key);
  // Raters are written in ascending order of key, so the expected text depends on which hex sorts
  // first: if ann's does, her 5 precedes bob's 4.
  std::string ratings = "{\"" + kSha + "\":{\"" + std::min(a, b) + "\":" + (a < b ? "5" : "4") + ",\"" +
                        std::max(a, b) + "\":" + (a < b ? "4" : "5") + "}}";
  EXPECT_EQ(*core::read_file(d.file("ratings.json")), ratings);
  EXPECT_EQ(transport::listings_text({}), "[]");
  EXPECT_EQ(transport::ratings_text({}), "{}");
}

TEST(Files, LoadBackWhatWasSaved) {
  TempDir d;
  auto ann = key(1);
  {
    // These tables go out of scope before the load, so what is checked afterwards can only have
    // come from the files.
    RelayServerTables t;
    t.store_path = d.file("rendezvous.json");
    Capture w;
    ASSERT_TRUE(publish_binding(t, w, binding(ann, "ann", 100, "home:80/r")).ok());
    ASSERT_TRUE(list(t, listing(ann, "ann", "7.1.1.2", "t", "s", kSha, 1)).ok());
    ASSERT_TRUE(transport::handle_rate(w, as_bytes(rating(ann, kSha, 5, 1)), t).ok());
  }
  RelayServerTables t;
  std::vector<std::string> lines;
  t.log = [&](const std::string& l) { lines.push_back(l); };
  ASSERT_TRUE(transport::load_tables(d.file("rendezvous.json"), t).ok());
  // Each file reports one line, and the order of the lines is part of what is checked.
  EXPECT_EQ(lines, (std::vector<std::string>{"tovu-contact: relay: 1 listing(s) loaded",
                                             "tovu-contact: relay: 1 handle binding(s) loaded",
                                             "tovu-contact: relay: 1 rated page(s) loaded"}));
  EXPECT_EQ(t.rendezvous.at("ann").reach, "home:80/r");
  EXPECT_EQ(t.listings.size(), 1u);
  // The first member of the pair is the number of votes.
  EXPECT_EQ(transport::rating_of(t.ratings, kSha).first, 1u);
}

TEST(Files, ADamagedFileIsNeverSilentlyReplaced) {
  TempDir d;
  const std::string path = d.file("rendezvous.json");
  // The first file is cut off in mid-object. The second parses as JSON but holds a 9 where a
  // rating is one to five, so it must fail on its content.
  ASSERT_TRUE(core::write_file_atomic(d.file("listings.json"), "[{\"coord\":", 0600).ok());
  ASSERT_TRUE(core::write_file_atomic(d.file("ratings.json"), "{\"x\":{\"k\":9}}", 0600).ok());
  RelayServerTables t;
  t.store_path = path;
  std::vector<std::string> lines;
  t.log = [&](const std::string& l) { lines.push_back(l); };
  // Damaged listings or ratings do not stop the start: the load succeeds, with one line in the log
  // for each.
  ASSERT_TRUE(transport::load_tables(path, t).ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("listings.json is damaged"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ratings.json is damaged"), std::string::npos) << lines[1];
  int aside = 0;
  for (auto& e : std::filesystem::directory_iterator(d.path)) {
    std::string name = e.path().filename().string();
    if (name.find(".damaged-") == std::string::npos) continue;
    ++aside;
    if (name.rfind("listings.json", 0) == 0) {
      // The file set aside keeps its bytes, so its content can still be recovered by hand.
      EXPECT_EQ(*core::read_file(e.path().string()), "[{\"coord\":");
    }
  }
  EXPECT_EQ(aside, 2);
  EXPECT_FALSE(std::filesystem::exists(d.file("listings.json")));

  // A damaged bindings file stops the start and is left as it is.
  ASSERT_TRUE(core::write_file_atomic(path, "[{\"handle\":\"a\",\"handle\":\"b\"}]", 0600).ok());
  RelayServerTables t2;
  t2.log = [](const std::string&) {};
  // A JSON parser commonly lets the last of two equal keys win, which would load this as handle
  // "b"; the loader has to notice the repeat itself.
  auto r = transport::load_tables(path, t2);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("duplicate field `handle`"), std::string::npos) << r.error();
  // Unlike the other two files, this one stays under its own name with its bytes unchanged.
  EXPECT_EQ(*core::read_file(path), "[{\"handle\":\"a\",\"handle\":\"b\"}]");
}

}  // namespace
