// Replays the corpus of the directory index fuzzer (src/fuzz) with the
// normal compiler: under the sanitizer pass no input may read outside its
// bytes or leak, and every accepted index must survive being written again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "src/fuzz/dirindex_one_input.h"

namespace {

TEST(DirindexCorpusTest, EveryInputIsJudgedSafely) {
    int inputs = 0;
    int accepted = 0;
    for (const auto &entry : std::filesystem::directory_iterator(KQFS_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
        SCOPED_TRACE(entry.path().string());
        EXPECT_TRUE(kqfs_fuzz::DirindexOneInput(data.data(), data.size()));
        // Counted apart: the check of the input itself is what is replayed.
        std::vector<unsigned char> copy(data.begin(), data.end());
        if (dirindex_check("corpus", copy.data(), copy.size(), nullptr, nullptr) == 0) accepted++;
        dirindex_reset();
        inputs++;
    }
    // A corpus that went missing must not pass unnoticed; it holds valid
    // indexes as well as broken ones.
    EXPECT_GT(inputs, 100);
    EXPECT_GT(accepted, 5);
    EXPECT_LT(accepted, inputs);
}

}  // namespace
