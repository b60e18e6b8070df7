/*
 * Tests allocating, searching and freeing the string hash, first empty or null and then filled
 * with thousands of keys by the section reader.
 */
#include <string>

#include <gtest/gtest.h>

#include "kovacore.h"
#include "temp_dir.h"

namespace {

TEST(SzHash, EmptyAndNullCases) {
    // A negative or zero size must still give a usable hash.
    for (int initialSize : {-1, 0, 1, 1000}) {
        SCOPED_TRACE(initialSize);
        KOLIBSzHash *hash = KOLIBSzHashAlloc(initialSize);
        ASSERT_NE(hash, nullptr);
        EXPECT_EQ(KOLIBSzHashGetValue(hash, "key"), nullptr);
        EXPECT_EQ(KOLIBSzHashGetValue(hash, ""), nullptr);
        EXPECT_EQ(KOLIBSzHashGetValue(hash, nullptr), nullptr);
        KOLIBSzHashFree(hash);
    }
    EXPECT_EQ(KOLIBSzHashGetValue(nullptr, "key"), nullptr);
    KOLIBSzHashFree(nullptr);
}

// The hash is filled only through the section reader: many keys make it grow
// well past its initial size, and every one must still be found.
TEST(SzHash, GrowsAndOverwritesThroughTheSectionReader) {
    constexpr int kKeys = 5000;
    std::string content = "[Many]\n";
    for (int i = 0; i < kKeys; ++i)
        content += "key" + std::to_string(i) + "=first" + std::to_string(i) + "\n";
    // Every seventh key comes again with a new value, so key7 must read second7 while key8 keeps
    // first8.
    for (int i = 0; i < kKeys; i += 7)
        content += "key" + std::to_string(i) + "=second" + std::to_string(i) + "\n";
    content += "=empty key\nempty=\n";
    TempDir dir;
    const std::string path = dir.write("many.conf", content);

    KOLIBSzHash *hash = nullptr;
    ASSERT_EQ(KOLIBFileGetSection(path.c_str(), "Many", &hash), 1);
    for (int i = 0; i < kKeys; ++i) {
        const std::string key = "key" + std::to_string(i);
        const char *value = KOLIBSzHashGetValue(hash, key.c_str());
        ASSERT_NE(value, nullptr) << key;
        EXPECT_EQ(value, (i % 7 == 0 ? "second" : "first") + std::to_string(i));
    }
    // A line starting with "=" has the empty string as its key. An empty value comes back as "",
    // unlike the null for a missing key.
    EXPECT_STREQ(KOLIBSzHashGetValue(hash, ""), "empty key");
    EXPECT_STREQ(KOLIBSzHashGetValue(hash, "empty"), "");
    // One past the last key, and a prefix shared by the numbered keys: neither may match.
    EXPECT_EQ(KOLIBSzHashGetValue(hash, "key5000"), nullptr);
    EXPECT_EQ(KOLIBSzHashGetValue(hash, "key"), nullptr);
    KOLIBSzHashFree(hash);
}

}  // namespace
