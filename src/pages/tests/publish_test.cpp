// Publishing and checking pages against a real store: seats, the exact
// signing text and attestation, the listing record, and every refusal of
// verify_page in order; the banner's pinned-key rule; inject_banner.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"
#include "core/util.h"
#include "fixture.h"
#include "messaging/state.h"
#include "pages/attest.h"
#include "pages/publish.h"
#include "pages/verify.h"

namespace {

namespace cc = core::crypto;
using tovucoords::Czyx;

constexpr Czyx at(std::uint8_t c, std::uint8_t z, std::uint8_t y, std::uint8_t x) { return Czyx{c, z, y, x}; }

// The four parts are joined by single newlines with none at the end, so the expected string is
// compared whole.
TEST(PageMessage, IsTheLabelLineDigestCoordAndHandle) {
  const std::string d(64, 'a');
  EXPECT_EQ(pages::page_message(d, "7.1.1.2", "workhorse"), "tovu-page-v1\n" + d + "\n7.1.1.2\nworkhorse");
}

TEST(Publish, SeatsAttestationListingAndInbox) {
  ptest::Fixture f;
  auto one = pages::publish_page(*f.app, "T", "<p>hi</p>", " garden ", true);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->coord, "7.1.1.2");
  EXPECT_EQ(one->sha256, cc::sha256_hex(cc::as_bytes("<p>hi</p>")));
  EXPECT_EQ(f.body(at(7, 1, 1, 2)), "<p>hi</p>");

  // A missing record becomes an empty string here, so the checks below fail with a message instead
  // of dereferencing an empty optional.
  const std::string att = f.body(at(7, 1, 1, 3)).value_or("");
  // rfind from position 0 is a starts-with test. It pins the exact text, compact and with the
  // fields in alphabetical order, up to the signature, whose value is not compared here.
  EXPECT_EQ(att.rfind("{\"handle\":\"alice\",\"level\":\"self\",\"pubkey\":\"" +
                          cc::hex_encode(f.app->signing_key.public_key) + "\",\"sha256\":\"" + one->sha256 +
                          "\",\"sig\":\"",
                      0),
            0u)
      << att;
  EXPECT_NE(att.find("\",\"type\":\"tovu-page-attest\"}"), std::string::npos) << att;

  // A missing listing parses as JSON null, and indexing that yields null fields, so the
  // expectations fail without an exception.
  auto listing = nlohmann::json::parse(f.body(at(8, 1, 1, 1)).value_or("null"));
  EXPECT_EQ(listing["coord"], "7.1.1.2");
  EXPECT_EQ(listing["host"], "alice");
  // The blanks around the summary are kept as the publisher typed them.
  EXPECT_EQ(listing["summary"], " garden ");
  EXPECT_EQ(listing["type"], "tovu-list");
  {
    // The block releases the store lock before the inbox lock is taken, so the two are not held
    // together here.
    auto store = f.app->store.lock();
    // Publishing wrote three records, but only the listing carries the flag.
    EXPECT_EQ(store->scan_by_record_flag(tovucoords::kFlagListing).size(), 1u);
  }
  auto inbox = shell::lock_sound(messaging::find(*f.app)->inbox);
  ASSERT_EQ(inbox->size(), 1u);
  EXPECT_EQ(inbox->front().kind, "page");
  EXPECT_EQ(inbox->front().coord, "7.1.1.2");
}

TEST(Publish, SkipsHalfTakenPairsAndRefusesAFullPlane) {
  ptest::Fixture f;
  f.put(at(7, 1, 1, 3), "x", "taken");
  auto p = pages::publish_page(*f.app, "T", "a", "s", false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->coord, "7.1.1.4");
  EXPECT_FALSE(f.body(at(8, 1, 1, 1)));  // unlisted: no listing record
  // Taking the even seat of each later pair, 6/7 up to 254/255, is enough to fill the plane,
  // though the odd seats stay free. The counter is wider than a byte because a uint8_t would wrap
  // from 254 to 0 and the loop would not end.
  for (unsigned x = 6; x <= 254; x += 2) f.put(at(7, 1, 1, static_cast<std::uint8_t>(x)), "x", "taken");
  // The refused call asks for a listing too, so an equal key count shows that neither a page, an
  // attestation nor a listing was left behind.
  auto before = f.app->store.lock()->keys().size();
  auto full = pages::publish_page(*f.app, "T", "a", "s", true);
  EXPECT_FALSE(full.ok());
  EXPECT_EQ(f.app->store.lock()->keys().size(), before);
}

// A page published by `f` at 7.1.1.2, then the attestation rewritten.
std::variant<pages::Verdict, pages::Refusal> check_with(ptest::Fixture& f, const std::string& page,
                                                         const std::function<void(nlohmann::json&)>& edit) {
  // The lock is held through the edit and the check, since verify_page reads the store by
  // reference.
  auto store = f.app->store.lock();
  // A case with a null edit leaves the attestation as published.
  if (edit) {
    auto a = nlohmann::json::parse(store->get_record(at(7, 1, 1, 3))->second);
    edit(a);
    // A string value is stored raw instead of being dumped with quotes. That lets an edit write
    // text a JSON object cannot hold, such as a cut-off object or a repeated key.
    std::string body = a.is_string() ? a.get<std::string>() : a.dump();
    tovucoords::TovuHeader h;
    h.doc_type = "tovu-page-attest";
    EXPECT_TRUE(store->put_record(at(7, 1, 1, 3), h, cc::as_bytes(body)).ok());
  }
  return pages::verify_page(*store, at(7, 1, 1, 2), page);
}

// Each case damages one thing and expects the refusal of the check that notices it. The message is
// a prefix, so the parser's own wording may follow it.
TEST(VerifyPage, EachCheckRefusesInOrder) {
  const std::string page = "<p>hi</p>";
  // A well-formed key that did not sign the page: it passes the length check and fails only at the
  // signature.
  const auto other = ptest::identity(9);
  struct Case {
    const char* name;
    std::string shown;  // the bytes checked
    std::function<void(nlohmann::json&)> edit;
    // 0 stands for a page that must verify.
    std::uint16_t status;
    std::string message;
  };
  // The duplicate-key case inserts at position 1, just behind the opening brace, giving
  // {"sig":"x","handle":... with the real sig later. A plain nlohmann parse would accept that and
  // keep just one of the two.
  const std::vector<Case> cases = {
      {"intact", page, nullptr, 0, ""},
      {"not json", page, [](nlohmann::json& a) { a = "{\"type\":"; }, 409, "attestation is not readable: "},
      {"duplicate key", page, [](nlohmann::json& a) { a = std::string(a.dump()).insert(1, "\"sig\":\"x\","); }, 409,
       "attestation is not readable: duplicate field `sig`"},
      {"missing field", page, [](nlohmann::json& a) { a.erase("level"); }, 409, "attestation is not readable: "},
      {"type", page, [](nlohmann::json& a) { a["type"] = "x\"y"; }, 409,
       "attestation has type \"x\\\"y\", not tovu-page-attest"},
      {"changed byte", "<p>hI</p>", nullptr, 409, "the attestation does not cover these bytes"},
      {"upper-case digest", page,
       [](nlohmann::json& a) {
         // The digest still names the same bytes, yet it is refused, so the comparison is of exact
         // lower-case text. The cast to unsigned char is needed because toupper is undefined for
         // negative values.
         std::string s = a["sha256"];
         for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         a["sha256"] = s;
       },
       409, "the attestation does not cover these bytes"},
      {"short key", page, [](nlohmann::json& a) { a["pubkey"] = "abcd"; }, 409,
       "attestation pubkey is not 32 bytes of hex"},
      {"short sig", page, [](nlohmann::json& a) { a["sig"] = "00"; }, 409,
       "attestation signature is not 64 bytes of hex"},
      {"another key", page, [&](nlohmann::json& a) { a["pubkey"] = cc::hex_encode(other.public_key); }, 409,
       "the signer claim is broken \xE2\x80\x94 signature does not verify"},
      {"another handle", page, [](nlohmann::json& a) { a["handle"] = "bob"; }, 409,
       "the signer claim is broken \xE2\x80\x94 signature does not verify"},
  };
  for (const Case& c : cases) {
    // A new store for each case keeps one edit from reaching the next.
    ptest::Fixture f;
    ASSERT_TRUE(pages::publish_page(*f.app, "T", page, "s", false).ok());
    auto v = check_with(f, c.shown, c.edit);
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<pages::Verdict>(v)) << c.name << ": " << std::get<pages::Refusal>(v).message;
      EXPECT_EQ(std::get<pages::Verdict>(v).handle, "alice");
      EXPECT_EQ(std::get<pages::Verdict>(v).level, "self");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<pages::Refusal>(v)) << c.name;
    const auto& r = std::get<pages::Refusal>(v);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.message.rfind(c.message, 0), 0u) << c.name << ": " << r.message;
  }
}

TEST(VerifyPage, UnsignedAndCopiedPagesAreRefused) {
  ptest::Fixture f;
  ASSERT_TRUE(pages::publish_page(*f.app, "T", "<p>hi</p>", "s", false).ok());
  // The page and its attestation copied to the next pair: the signature
  // names 7.1.1.2, so the copy does not verify.
  f.put(at(7, 1, 1, 4), "page", "<p>hi</p>");
  f.put(at(7, 1, 1, 5), "tovu-page-attest", f.body(at(7, 1, 1, 3)).value());
  f.put(at(7, 1, 1, 6), "page", "<p>alone</p>");
  auto store = f.app->store.lock();
  auto copied = pages::verify_page(*store, at(7, 1, 1, 4), "<p>hi</p>");
  ASSERT_TRUE(std::holds_alternative<pages::Refusal>(copied));
  EXPECT_EQ(std::get<pages::Refusal>(copied).status, 409);
  auto alone = pages::verify_page(*store, at(7, 1, 1, 6), "<p>alone</p>");
  ASSERT_TRUE(std::holds_alternative<pages::Refusal>(alone));
  // A missing attestation gives 403, while one that is present but does not hold gives 409.
  EXPECT_EQ(std::get<pages::Refusal>(alone).status, 403);
  EXPECT_EQ(std::get<pages::Refusal>(alone).message,
            "no attestation record beside the page \xE2\x80\x94 unsigned page refused");
}

TEST(Banner, SaysVerifiedOnlyForThePinnedKey) {
  const auto alice = ptest::identity(7), mallory = ptest::identity(9);
  pages::Verdict v{"alice", "self", alice.public_key};
  const std::string verified = "signed by alice (attestation: self) \xE2\x80\x94 signature verified";
  EXPECT_NE(pages::banner_html(v, alice.public_key).find(verified), std::string::npos);
  // A different pinned key and no pinned key must both give the warning, although the verdict
  // itself came from a good signature.
  for (const auto& pinned : {std::optional<cc::Key32>(mallory.public_key), std::optional<cc::Key32>()}) {
    std::string b = pages::banner_html(v, pinned);
    EXPECT_EQ(b.find("signature verified"), std::string::npos) << b;
    EXPECT_NE(b.find(cc::hex_encode(alice.public_key) + "</code> is not the pinned key of alice"), std::string::npos)
        << b;
  }
  // The key matches the pin here, so the handle and level pass through the verified wording, and
  // both must come out escaped.
  pages::Verdict hostile{"<b>x</b>", "<i> (unrecognised level)", alice.public_key};
  std::string b = pages::banner_html(hostile, alice.public_key);
  EXPECT_EQ(b.find("<b>"), std::string::npos);
  EXPECT_NE(b.find("signed by &lt;b&gt;x&lt;/b&gt; (attestation: &lt;i&gt; (unrecognised level))"), std::string::npos);
}

// The banner goes behind the > of the first tag that begins with <body in either case. Only that
// prefix is matched, so <bodyguard> counts as well, while an unclosed <body does not and gets the
// banner in front with a <body> of its own.
TEST(InjectBanner, AfterTheFirstBodyTagElseInFront) {
  struct Case {
    const char* page;
    const char* want;
  };
  const Case cases[] = {
      {"<html><BODY class=x><p>a</p>", "<html><BODY class=x>[B]<p>a</p>"},
      {"<p>no body tag</p>", "<body>[B]<p>no body tag</p>"},
      {"<body", "<body>[B]<body"},
      {"", "<body>[B]"},
      {"<bodyguard>x", "<bodyguard>[B]x"},
  };
  for (const Case& c : cases) EXPECT_EQ(pages::inject_banner(c.page, "[B]"), c.want) << c.page;
}

}  // namespace
