// The name hashes of the hashed directory index against debugfs dx_hash:
// each version in its signed and unsigned form, with the default and a
// given seed, over names shorter and longer than one round's input and
// with bytes above 0x7F, where the two forms part.
#include "ext_test_support.h"
#include "fs/ext/dir_hash.h"

namespace {

TEST(ExtDirHash, AgreesWithDebugfs) {
  const char* kSeeds[] = {"00000000-0000-0000-0000-000000000000",
                          "01234567-89ab-cdef-0123-456789abcdef"};
  // Names as printf escapes.
  const char* kNames[] = {"a", "hello", "lost+found", "file_with_a_rather_long_name_number_1234",
                          "\\351t\\351", "a_name_of_exactly_sixteen_x_32_b\\377\\200z"};
  for (const char* seedText : kSeeds) {
    uint8_t seed[16] = {};
    for (int i = 0, at = 0; i < 16; ++i, at += 2) {
      if (seedText[at] == '-') ++at;
      seed[i] = static_cast<uint8_t>(std::stoul(std::string(seedText + at, 2), nullptr, 16));
    }
    for (const char* escaped : kNames) {
      const std::string name = fstest::Run(std::string("printf '") + escaped + "'").out;
      for (uint8_t version = 0; version <= 5; ++version) {
        SCOPED_TRACE(std::string(escaped) + " version " + std::to_string(version) + " " + seedText);
        const std::string out = fstest::Run("debugfs -R \"dx_hash -h " + std::to_string(version) +
                                            " -s " + seedText + " $(printf '" + escaped +
                                            "')\" 2>/dev/null")
                                    .out;
        const size_t at = out.find(" is 0x");
        ASSERT_NE(at, std::string::npos) << out;
        const uint32_t expected = static_cast<uint32_t>(std::stoul(out.substr(at + 4), nullptr, 16));
        EXPECT_EQ(resizer::DirNameHash(version, seed,
                                       reinterpret_cast<const uint8_t*>(name.data()),
                                       static_cast<uint32_t>(name.size())),
                  expected);
      }
    }
  }
}

}  // namespace
