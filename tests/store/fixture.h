// A fresh store file in a temporary folder for every test.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "store/store.h"
#include "support/tempdir.h"

namespace velmora::store::testing {

class OpenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / kFileName).string();
    auto db = DB::Open(path_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
  }

  velmora::testing::TempDir dir_;
  std::string path_;
  std::shared_ptr<DB> db_;
};

}  // namespace velmora::store::testing
