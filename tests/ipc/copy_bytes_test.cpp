// The payload copy in pieces: every byte lands once, in order, and nothing beside the destination
// is written, at the sizes where the pieces start, end and split, and at misaligned addresses.
#include "ipc/copy_bytes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using ostrel::kCopyInPiecesBelow;
using ostrel::kCopyPiece;

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF);
  return bytes;
}

constexpr std::size_t kSizes[] = {0,
                                  1,
                                  kCopyPiece - 1,
                                  kCopyPiece,
                                  kCopyPiece + 1,
                                  2 * kCopyPiece,
                                  4096 + 17,
                                  kCopyInPiecesBelow - 1,
                                  kCopyInPiecesBelow,
                                  kCopyInPiecesBelow + 5};

TEST(CopyBytes, EveryByteOnceAndNothingBeside) {
  constexpr std::size_t kGuard = 64;
  for (std::size_t size : kSizes) {
    for (std::size_t sourceOffset : {0, 1, 44}) {
      for (std::size_t targetOffset : {0, 17}) {
        const std::vector<std::uint8_t> all = Pattern(size + sourceOffset);
        std::vector<std::uint8_t> target(size + targetOffset + 2 * kGuard, 0xEE);
        ostrel::CopyBytes(target.data() + kGuard + targetOffset, all.data() + sourceOffset, size);
        const std::vector<std::uint8_t> expected(all.begin() + sourceOffset, all.end());
        const std::vector<std::uint8_t> copied(target.begin() + kGuard + targetOffset,
                                               target.begin() + kGuard + targetOffset + size);
        EXPECT_EQ(copied, expected) << size << " bytes from +" << sourceOffset;
        std::size_t touched = 0;
        for (std::size_t i = 0; i < kGuard + targetOffset; ++i)
          touched += target[i] != 0xEE;
        for (std::size_t i = kGuard + targetOffset + size; i < target.size(); ++i)
          touched += target[i] != 0xEE;
        EXPECT_EQ(touched, 0u) << size << " bytes to +" << targetOffset;
      }
    }
  }
}

TEST(CopyBytes, AppendKeepsWhatWasThereAndAssignReplacesIt) {
  for (std::size_t size : kSizes) {
    const std::vector<std::uint8_t> bytes = Pattern(size + 3);
    const std::uint8_t* source = bytes.data() + 3; // off the allocation's alignment

    std::vector<std::uint8_t> vector{1, 2, 3};
    ostrel::AppendBytes(vector, source, size);
    std::vector<std::uint8_t> expected{1, 2, 3};
    expected.insert(expected.end(), source, source + size);
    EXPECT_EQ(vector, expected) << size;

    std::string text = "head";
    ostrel::AppendBytes(text, source, size);
    EXPECT_EQ(text, "head" + std::string(reinterpret_cast<const char*>(source), size)) << size;

    // Longer content before: none of it may survive.
    std::vector<std::uint8_t> replaced(size + 100, 0x55);
    ostrel::AssignBytes(replaced, source, size);
    EXPECT_EQ(replaced, std::vector<std::uint8_t>(source, source + size)) << size;
    std::string replacedText(size + 100, 'x');
    ostrel::AssignBytes(replacedText, source, size);
    EXPECT_EQ(replacedText, std::string(reinterpret_cast<const char*>(source), size)) << size;
  }
}

} // namespace
