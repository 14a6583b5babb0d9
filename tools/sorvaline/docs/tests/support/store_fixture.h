// A fresh store in a private temporary directory, opened through AtRest.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "atrest/atrest.h"
#include "testsupport/temp_dir.h"

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace("sorvaline-docs");
    dir_ = tmp_->path;
    reopen(key_a());
  }
  // The store goes first, so that nothing still uses store.img when its directory is removed.
  void TearDown() override {
    store.reset();
    tmp_.reset();
  }

  static atrest::Key key_a() { atrest::Key k{}; k.fill(0xA1); return k; }
  static atrest::Key key_b() { atrest::Key k{}; k.fill(0xB2); return k; }

  // Opens the same file under the given key without changing its contents, so with another key the
  // bodies sealed earlier no longer open. The old store is dropped first, so that the fixture does
  // not hold the file open twice.
  void reopen(const atrest::Key& key) {
    store.reset();
    auto s = tovustore::durable::DurableStore::open(dir_ + "/store.img");
    ASSERT_TRUE(s.ok()) << s.error().display();
    store.emplace(std::move(*s), key);
  }

  // Stores bytes exactly as given, bypassing the sealing layer.
  void put_raw(const tovucoords::Czyx& at, std::string_view body) {
    tovucoords::TovuHeader h;
    h.title = "raw";
    ASSERT_TRUE(store->store().put_record(at, h, atrest::view(body)).ok());
  }
  // Seals the body under the current key but does not check that it is JSON, so tests can store
  // broken text too.
  void put_json(const tovucoords::Czyx& at, std::string_view body) {
    tovucoords::TovuHeader h;
    ASSERT_TRUE(store->put_record(at, h, atrest::view(body)).ok());
  }

  std::optional<testsupport::TempDir> tmp_;
  std::string dir_;
  std::optional<atrest::AtRest> store;
};
