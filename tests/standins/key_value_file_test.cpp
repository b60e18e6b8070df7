#include <errno.h>

#include <string>

#include <gtest/gtest.h>

#include "kovacore.h"
#include "temp_dir.h"

namespace {

struct Read {
    int result;
    int error;  // errno, when result is not 1
    std::string value;
};

Read readKey(const std::string &path, const char *key, int valueSize = 8192)
{
    std::string value(static_cast<size_t>(valueSize > 0 ? valueSize : 1), '?');
    errno = 0;
    const int result = KOLIBFileGetKeyValue(path.c_str(), key, value.data(), valueSize, 0);
    const int error = errno;
    return {result, result == 1 ? 0 : error, value.c_str()};
}

struct FileCase {
    const char *name;
    std::string content;
    const char *key;
    Read expected;
};

TEST(KeyValueFile, ReadsTheValueOfTheFirstMatchingLine)
{
    const std::string filler(5000, 'x');  // pushes what follows across reads
    const FileCase cases[] = {
        {"plain", "server_format=ietf\n", "server_format", {1, 0, "ietf"}},
        {"no final newline", "a=1\nkey=last", "key", {1, 0, "last"}},
        {"quoted", "key=\"two words\"\n", "key", {1, 0, "two words"}},
        {"quoted, CRLF", "key=\"q\"\r\n", "key", {1, 0, "q"}},
        {"empty quotes", "key=\"\"\n", "key", {1, 0, ""}},
        {"one quote is kept", "key=\"\n", "key", {1, 0, "\""}},
        {"open quote is kept", "key=\"abc\r\n", "key", {1, 0, "\"abc"}},
        {"blanks kept", "key= lead and trail \t\n", "key", {1, 0, " lead and trail \t"}},
        {"CRLF", "key=v\r\nother=w\r\n", "key", {1, 0, "v"}},
        {"only one CR removed", "key=v\r\r\n", "key", {1, 0, "v\r"}},
        {"empty value", "key=\nkey=late\n", "key", {1, 0, ""}},
        {"first '=' splits", "key=a=b\n", "key", {1, 0, "a=b"}},
        {"first line wins", "key=first\nkey=second\n", "key", {1, 0, "first"}},
        {"comments and blanks", "# key=no\n\n\r\n#\nkey=yes\n", "key", {1, 0, "yes"}},
        {"prefixes differ", "ke=1\nkeys=2\nkey =3\nkey=4\n", "key", {1, 0, "4"}},
        {"across reads", filler + "\nkey=" + filler + "\n", "key", {1, 0, filler}},
        {"a key with '=' never matches", "=v\n", "=", {0, ENODATA, ""}},
        {"indented key differs", " key=1\n", "key", {0, ENODATA, ""}},
        {"comment is no key", "#key=1\n", "#key", {0, ENODATA, ""}},
        {"no '='", "key\n", "key", {0, ENODATA, ""}},
        {"missing key", "other=1\n", "key", {0, ENODATA, ""}},
        {"empty file", "", "key", {0, ENODATA, ""}},
    };
    TempDir dir;
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Read got = readKey(dir.write("conf", c.content), c.key);
        EXPECT_EQ(got.result, c.expected.result);
        EXPECT_EQ(got.error, c.expected.error);
        EXPECT_EQ(got.value, c.expected.value);
    }
}

TEST(KeyValueFile, ValueThatDoesNotFitIsAnErrorNeverCut)
{
    // raw line value, its final length: fits in length + 1 bytes exactly.
    const struct {
        const char *raw;
        int length;
    } cases[] = {{"abcdef", 6}, {"\"abcdef\"", 6}, {"abcdef\r", 6}, {"\"abcdef\"\r", 6}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string path = dir.write("conf", std::string("key=") + c.raw + "\n");
        for (int size : {c.length, c.length + 1, c.length + 2}) {
            SCOPED_TRACE(size);
            const Read got = readKey(path, "key", size);
            if (size > c.length) {
                EXPECT_EQ(got.result, 1);
                EXPECT_EQ(got.value, "abcdef");
            } else {
                EXPECT_EQ(got.result, -1);
                EXPECT_EQ(got.error, ERANGE);
                EXPECT_EQ(got.value, "");
            }
        }
    }
}

TEST(KeyValueFile, UnreadableFileOrBadArgumentsFail)
{
    TempDir dir;
    const std::string path = dir.write("conf", "key=1\n");
    EXPECT_EQ(readKey(dir.path() + "/missing", "key").error, ENOENT);
    EXPECT_EQ(readKey(dir.path() + "/missing", "key").result, -1);
    EXPECT_EQ(readKey(dir.path(), "key").error, EISDIR);

    char value[8] = "?";
    const struct {
        const char *name;
        const char *path;
        const char *key;
        char *value;
        int size;
        int flags;
    } cases[] = {
        {"null path", nullptr, "key", value, 8, 0},
        {"null key", path.c_str(), nullptr, value, 8, 0},
        {"empty key", path.c_str(), "", value, 8, 0},
        {"null value", path.c_str(), "key", nullptr, 8, 0},
        {"size 0", path.c_str(), "key", value, 0, 0},
        {"negative size", path.c_str(), "key", value, -1, 0},
        {"flags", path.c_str(), "key", value, 8, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(KOLIBFileGetKeyValue(c.path, c.key, c.value, c.size, c.flags), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(readKey(path, "key", 1).error, ERANGE);
}

}  // namespace
