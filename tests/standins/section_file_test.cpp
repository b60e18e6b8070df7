/*
 * Tests the section reader KOLIBFileGetSection on files written to a temporary directory, checking
 * the return value, errno and the keys in the hash it hands back. A helper makes the call and
 * stores all three in a Section, whose destructor frees the hash. The expected results are 1 for a
 * section that was read, 0 with ENODATA for one the file does not have, and -1 for a null
 * argument, a missing file or a malformed one. The hash handle goes both in and out: a successful
 * read puts a new section behind it, any other result leaves it as it was.
 */
#include <errno.h>
#include <string.h>

#include <ini.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovacore.h"
#include "temp_dir.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Owns the handle the reader fills or replaces.
struct Section {
    // Null until a read succeeds, unless a test puts a hash of its own here first. The destructor
    // frees whichever handle is current, and null is accepted there.
    KOLIBSzHash *hash = nullptr;
    int result = 0;
    int error = 0;
    ~Section() { KOLIBSzHashFree(hash); }
    const char *get(const char *key) const { return KOLIBSzHashGetValue(hash, key); }
};

// Clears errno first so that a success shows 0 and an old code cannot pass for this call's. It is
// copied right after the call, before anything else can change it.
void read(Section &s, const std::string &path, const char *section) {
    errno = 0;
    s.result = KOLIBFileGetSection(path.c_str(), section, &s.hash);
    s.error = errno;
}

// Every key that might be in any of the test files: the section read has
// exactly the expected ones among them.
const std::vector<std::string> kProbe = {"upload", "delete", "rename", "mkdir",
                                         "other",  "k",      "x",      "continued"};

// Looks up a fixed list of keys, so an unexpected key is noticed only if kProbe names it: a new
// key in a test file belongs there too.
void expectKeys(const Section &s, const Keys &expected) {
    for (const std::string &key : kProbe) {
        SCOPED_TRACE(key);
        const char *value = s.get(key.c_str());
        const auto it = expected.find(key);
        if (it == expected.end()) {
            EXPECT_EQ(value, nullptr);
        } else {
            // Leaves only this helper on failure, not the calling test, and keeps a null from
            // being compared with a std::string below.
            ASSERT_NE(value, nullptr);
            EXPECT_EQ(value, it->second);
        }
    }
}

// Other and Twice both appear in two places, so their parts must merge with the later value
// winning: Twice gives upload=4, not 1, plus delete=3. The Windows lines end in CRLF, and the CR
// must not become part of the value.
const std::string kLevels =
    "# level configuration\n"
    "; both comment styles\n"
    "[Other]\n"
    "upload=other\n"
    "\n"
    "[FtpGate]\n"
    "upload=yes\n"
    "delete = no ; inline comment\n"
    "rename=first\n"
    "rename=last\n"
    "[Empty]\n"
    "\n"
    "# nothing here\n"
    "[Twice]\n"
    "upload=1\n"
    "[Other]\n"
    "x=2\n"
    "[Twice]\n"
    "delete=3\n"
    "upload=4\n"
    "[Windows]\r\n"
    "mkdir=yes\r\n"
    "[Continued]\n"
    "upload=a\n"
    "  [FtpGate]\n";

TEST(SectionFile, ReadsTheNamedSection) {
    // Names match exactly, so another case or a mere prefix finds nothing. An empty section still
    // succeeds with a hash, which sets it apart from a missing one. In Continued the indented text
    // replaces the value "a" instead of being appended to it.
    const struct {
        const char *section;
        int result;
        int error;
        Keys keys;
    } cases[] = {
        {"FtpGate", 1, 0, {{"upload", "yes"}, {"delete", "no"}, {"rename", "last"}}},
        {"Empty", 1, 0, {}},
        {"Twice", 1, 0, {{"upload", "4"}, {"delete", "3"}}},
        {"Other", 1, 0, {{"upload", "other"}, {"x", "2"}}},
        {"Windows", 1, 0, {{"mkdir", "yes"}}},
        // An indented line after a key continues the key's value.
        {"Continued", 1, 0, {{"upload", "[FtpGate]"}}},
        {"ftpgate", 0, ENODATA, {}},
        {"FtpGat", 0, ENODATA, {}},
        {"", 0, ENODATA, {}},
    };
    TempDir dir;
    const std::string path = dir.write("levels.conf", kLevels);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.section);
        Section s;
        read(s, path, c.section);
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.error, c.error);
        if (c.result == 1) {
            ASSERT_NE(s.hash, nullptr);
            expectKeys(s, c.keys);
        } else {
            EXPECT_EQ(s.hash, nullptr);
        }
    }
}

TEST(SectionFile, ReplacesTheHandleOnlyWhenTheSectionWasRead) {
    TempDir dir;
    const std::string path = dir.write("levels.conf", kLevels);
    Section s;
    s.hash = KOLIBSzHashAlloc(1);
    ASSERT_NE(s.hash, nullptr);

    read(s, path, "FtpGate");
    ASSERT_EQ(s.result, 1);
    // If this read added to the old hash instead of replacing it, delete and rename from FtpGate
    // would still be found below.
    read(s, path, "Other");
    ASSERT_EQ(s.result, 1);
    expectKeys(s, {{"upload", "other"}, {"x", "2"}});

    // Neither a missing section (0) nor a missing file (-1) may touch the handle, so the keys of
    // Other must survive both.
    read(s, path, "Missing");
    EXPECT_EQ(s.result, 0);
    read(s, dir.path() + "/missing", "Other");
    EXPECT_EQ(s.result, -1);
    expectKeys(s, {{"upload", "other"}, {"x", "2"}});
}

TEST(SectionFile, ManySectionsAcrossReads) {
    std::string content;
    for (int i = 0; i < 2000; ++i)
        content += "[S" + std::to_string(i) + "]\nk=" + std::to_string(i) + "\n";
    TempDir dir;
    const std::string path = dir.write("big.conf", content);
    for (const char *section : {"S0", "S1234", "S1999"}) {
        SCOPED_TRACE(section);
        Section s;
        read(s, path, section);
        ASSERT_EQ(s.result, 1);
        // Skipping the S leaves the number, so S1234 must hold 1234.
        EXPECT_STREQ(s.get("k"), section + 1);
    }
}

TEST(SectionFile, UnreadableOrMalformedFileFails) {
    // The parser's line buffer holds INI_MAX_LINE - 1 bytes and the NUL.
    const auto lineOf = [](int length) {
        // "upload=" takes 7 bytes, so the whole line has length bytes before its newline. A line
        // of INI_MAX_LINE - 2 therefore carries a value of INI_MAX_LINE - 9.
        const std::string head = "[FtpGate]\nupload=";
        return head + std::string(static_cast<size_t>(length) - 7, 'v') + "\n";
    };
    // An error after the wanted section still fails the read, so finding the section is not enough
    // for a 1. An empty file is well formed and merely lacks the section.
    const struct {
        const char *name;
        std::string content;
        int result;
        int error;
        size_t valueLength;
    } cases[] = {
        {"no ']'", "[FtpGate\nupload=yes\n", -1, EBADMSG, 0},
        {"line without '='", "[FtpGate]\nupload\n", -1, EBADMSG, 0},
        {"error after the section", "[FtpGate]\nupload=1\n[Other]\nbroken\n", -1, EBADMSG, 0},
        {"line of INI_MAX_LINE - 2", lineOf(INI_MAX_LINE - 2), 1, 0, INI_MAX_LINE - 9},
        {"line of INI_MAX_LINE - 1", lineOf(INI_MAX_LINE - 1), 1, 0, INI_MAX_LINE - 8},
        {"line of INI_MAX_LINE", lineOf(INI_MAX_LINE), -1, EBADMSG, 0},
        {"empty file", "", 0, ENODATA, 0},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Section s;
        read(s, dir.write("levels.conf", c.content), "FtpGate");
        EXPECT_EQ(s.result, c.result);
        EXPECT_EQ(s.error, c.error);
        if (c.result == 1)
            EXPECT_EQ(strlen(s.get("upload")), c.valueLength);
    }

    Section s;
    read(s, dir.path() + "/missing", "FtpGate");
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.error, ENOENT);

    // Each of the three pointers is null in turn. Without the resets in between, the EINVAL of one
    // call would satisfy the check of the next.
    KOLIBSzHash *hash = nullptr;
    const std::string path = dir.write("ok.conf", kLevels);
    errno = 0;
    EXPECT_EQ(KOLIBFileGetSection(nullptr, "FtpGate", &hash), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(KOLIBFileGetSection(path.c_str(), nullptr, &hash), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(KOLIBFileGetSection(path.c_str(), "FtpGate", nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hash, nullptr);
}

}  // namespace
