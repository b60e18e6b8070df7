/*
 * Checks the lookup of one key in a file of key=value lines: which line matches, how its value is
 * trimmed, and what comes back when the value does not fit, the key is missing or the file cannot
 * be read. A helper makes the call and returns result, errno and value together. Hand-written
 * cases name the rules one by one; then random files are read both by the library and by a simple
 * model of those rules, and the two must agree. Results are 1 for found, 0 for no such key and -1
 * for an error.
 */
#include <errno.h>

#include <random>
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

// Hands valueSize on as it is but allocates at least one byte, so the pointer stays valid for a
// size of 0. The buffer starts full of '?', so an empty value in the result was written by the
// reader.
Read readKey(const std::string &path, const char *key, int valueSize = 8192) {
    std::string value(static_cast<size_t>(valueSize > 0 ? valueSize : 1), '?');
    errno = 0;
    const int result = KOLIBFileGetKeyValue(path.c_str(), key, value.data(), valueSize, 0);
    // Saved at once, before building the result can change errno.
    const int error = errno;
    // Going through c_str() cuts the value at its NUL and drops the rest of the filling.
    return {result, result == 1 ? 0 : error, value.c_str()};
}

struct FileCase {
    const char *name;
    std::string content;
    const char *key;
    Read expected;
};

// Result, errno and value are compared for each case, so a key that is missing (0, ENODATA) is
// told apart from one that is there with an empty value (1).
TEST(KeyValueFile, ReadsTheValueOfTheFirstMatchingLine) {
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
        {"nor one that ends at a later '='", "a=b=c\n", "a=b", {0, ENODATA, ""}},
        {"nor one that ends at a later '=', across reads",
         filler + "\na=b=c\n",
         "a=b",
         {0, ENODATA, ""}},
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

// The reader's rules, stated as plainly as possible: whole lines, the key
// before the first '=', one CR off, then the quotes.
Read modelRead(const std::string &content, const std::string &key, size_t valueSize) {
    size_t at = 0;
    while (at < content.size()) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = content.substr(at, end - at);
        // After a last line without a newline this lies one past the end of the content, which the
        // loop condition handles.
        at = end + 1;
        // Only the first '=' counts. On the line "a=b=c" the key is "a", so a search for "a=b"
        // finds nothing.
        const size_t equals = line.find('=');
        if (line.empty() || line[0] == '#' || equals == std::string::npos ||
            line.compare(0, equals, key) != 0 || equals != key.size())
            continue;
        std::string value = line.substr(equals + 1);
        // The CR goes before the quotes are looked at; otherwise a quoted value in a CRLF file
        // would not end in a quote and would keep both.
        if (!value.empty() && value.back() == '\r')
            value.pop_back();
        // At least two characters are needed, so that a lone quote is not taken for both the
        // opening and the closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Equal is already too long because of the NUL: "abcdef" needs a size of 7. The search
        // ends here, even if a later line has the same key with a shorter value.
        if (value.size() >= valueSize)
            return {-1, ERANGE, ""};
        return {1, 0, value};
    }
    return {0, ENODATA, ""};
}

// Random files of the characters that matter, some longer than one read,
// against the model.
TEST(KeyValueFile, AgreesWithItsRulesOnRandomFiles) {
    // With a fixed seed the same 3000 files come up on every run.
    std::mt19937 random(20261222);
    // Characters listed more than once are drawn more often. Newlines are 3 of the 12, which keeps
    // lines short and gives the short keys a fair chance to match.
    const std::string alphabet = "aab==#\"\r\n\n\nx";
    // "a=b" and "#a" can never match, the one because of its '=', the other because such a line is
    // a comment; the rest can.
    const char *keys[] = {"a", "ab", "b", "a=b", "aa", "#a"};
    // Size 1 has room only for an empty value, and the small sizes make ERANGE common.
    const size_t sizes[] = {1, 2, 4, 16, 8192};
    TempDir dir;
    int mismatches = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string content;
        // About one file in eight has 4000 to 8999 characters; the others have at most 59, so that
        // edge cases at the start and end of a file come up often.
        const size_t length = random() % 8 == 0 ? 4000 + random() % 5000 : random() % 60;
        for (size_t j = 0; j < length; ++j)
            content += alphabet[random() % alphabet.size()];
        const char *key = keys[random() % std::size(keys)];
        const size_t size = sizes[random() % std::size(sizes)];
        const Read got = readKey(dir.write("conf", content), key, static_cast<int>(size));
        const Read expected = modelRead(content, key, size);
        // The counter goes up only on a mismatch. The first three are printed in full, and the
        // total is checked after the loop.
        if ((got.result != expected.result || got.error != expected.error ||
             got.value != expected.value) &&
            ++mismatches <= 3)
            ADD_FAILURE() << "key " << key << " size " << size << " in \"" << content
                          << "\": " << got.result << "/" << got.value << " instead of "
                          << expected.result << "/" << expected.value;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(KeyValueFile, ValueThatDoesNotFitIsAnErrorNeverCut) {
    // raw line value, its final length: fits in length + 1 bytes exactly.
    const struct {
        const char *raw;
        int length;
    } cases[] = {{"abcdef", 6}, {"\"abcdef\"", 6}, {"abcdef\r", 6}, {"\"abcdef\"\r", 6}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string path = dir.write("conf", std::string("key=") + c.raw + "\n");
        // The size is measured against the value after trimming: the raw text with quotes and CR
        // has 9 characters, yet 7 bytes are enough. Size 6 lacks room for the NUL and must give an
        // empty value, not "abcde".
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

TEST(KeyValueFile, UnreadableFileOrBadArgumentsFail) {
    TempDir dir;
    const std::string path = dir.write("conf", "key=1\n");
    // A file that cannot be read gives -1 and the system's errno, unlike a readable file without
    // the key, which gives 0 and ENODATA.
    EXPECT_EQ(readKey(dir.path() + "/missing", "key").error, ENOENT);
    EXPECT_EQ(readKey(dir.path() + "/missing", "key").result, -1);
    EXPECT_EQ(readKey(dir.path(), "key").error, EISDIR);

    char value[8] = "?";
    // The path and key are good except where a case replaces them, so a call that overlooked its
    // bad argument could succeed and would be noticed.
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
        // Cleared for each case, so that EINVAL cannot be left over from the one before.
        errno = 0;
        EXPECT_EQ(KOLIBFileGetKeyValue(c.path, c.key, c.value, c.size, c.flags), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    // The size itself is valid here, so this is no EINVAL: the value "1" needs two bytes with its
    // NUL.
    EXPECT_EQ(readKey(path, "key", 1).error, ERANGE);
}

}  // namespace
