// What a bundle shows the host: the directory layout, the symbols its binary exports, and where
// the install rule puts it.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "testsupport/bundles.h"
#include "testsupport/elf_exports.h"
#include "testsupport/text.h"

namespace {

TEST(Bundle, ExportsOnlyTheTwoEntryPoints) {
  const std::string binary = vtest::BundleBinary(VANTREL_COPY_TEST_BUNDLE);
  ASSERT_TRUE(std::filesystem::is_regular_file(binary)) << binary;
  EXPECT_EQ(vtest::ExportedSymbols(binary),
            (std::set<std::string>{"OfxGetNumberOfPlugins", "OfxGetPlugin"}));
}

TEST(Bundle, InstallCopiesTheBundleUnderThePrefix) {
  char pattern[] = "/tmp/vantrel-install-XXXXXX";
  const char* prefix = mkdtemp(pattern);
  ASSERT_NE(prefix, nullptr);
  // The test bundle has its own component; shipped bundles install with the default one.
  const std::string command = vtest::Joined(
      {"\"", VANTREL_CMAKE_COMMAND, "\" --install \"", VANTREL_BUILD_DIR, "\" --prefix \"", prefix,
       "\" --component vantrel-test-bundles >/dev/null 2>&1"});
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  const std::filesystem::path installed = std::filesystem::path(prefix) / "CopyTest.ofx.bundle" /
                                          "Contents" / "Linux-x86-64" / "CopyTest.ofx";
  EXPECT_TRUE(std::filesystem::is_regular_file(installed)) << installed;
  if (std::filesystem::is_regular_file(installed)) {
    EXPECT_EQ(std::filesystem::file_size(installed),
              std::filesystem::file_size(vtest::BundleBinary(VANTREL_COPY_TEST_BUNDLE)));
  }
  std::error_code ec;
  std::filesystem::remove_all(prefix, ec);
}

} // namespace
