// A fresh directory per test, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kelvo_verdask::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps parallel runs apart, the suite and test names keep the tests of one run
    // apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("kv-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // A crashed run that had the same process id may have left files here.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

}  // namespace kelvo_verdask::testing
