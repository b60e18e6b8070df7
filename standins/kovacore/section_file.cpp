/*
 * The section reader: an INI file ("[Section]", then "key=value" lines, '#'
 * and ';' comments) parsed by libinih, fed from open/read through a stack
 * buffer.
 *
 * - Results: 1 when the section exists, its keys and values (as the parser
 *   trims them) in *hash; an empty section counts as read and gives no keys
 *   (for the level configuration: every event of that service disabled).
 *   0 with errno ENODATA when the file has no such section.
 *   -1 with errno from open/read when the file cannot be read (ENOENT,
 *   EACCES, ...), EISDIR, EINVAL or EFBIG when it is a directory, not a
 *   regular file or longer than 1 MiB (file_reader.h), EBADMSG when the
 *   file does not parse (nothing is printed; a line longer than the
 *   parser's INI_MAX_LINE - 1 bytes counts as a parse error rather than
 *   being split), ENOMEM when memory runs out, EINVAL for a null argument.
 * - A key given twice in the section: the last value wins. A section given
 *   twice: its keys are merged.
 * - The section is read into a new hash. On result 1 it replaces *hash (a
 *   hash already there is freed: *hash then holds exactly the section). On
 *   any other result *hash is left as it was.
 */
#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <ini.h>

#include "kovacore.h"
#include "kovacore/file_reader.h"
#include "kovacore/sz_hash.h"
#include "standin_export.h"

namespace {

constexpr size_t kChunkSize = 4096;
constexpr int kInitialKeys = 16;

// The parser calls the handler only for keys, never for a section header, so
// the reader recognises the headers itself, with the parser's own rules
// (ini.c: lskip, multi-line continuation, find_chars_or_comment).
struct Parse {
    kova::FileReader *file;
    const char *section;
    KOLIBSzHash *hash;
    char chunk[kChunkSize];
    size_t used = 0, filled = 0;
    int lineNumber = 0;
    bool afterName = false;  // the parser's prev_name is set
    bool inSection = false;  // the lines read are in the wanted section
    bool found = false;
    bool tooLong = false;
    bool outOfMemory = false;
    int readError = 0;
};

// ini.c's find_chars_or_comment with the ']' it looks for on a header line.
const char *sectionEnd(const char *s) {
    bool wasSpace = false;
    while (*s && *s != ']' && !(wasSpace && strchr(INI_INLINE_COMMENT_PREFIXES, *s))) {
        wasSpace = isspace(static_cast<unsigned char>(*s));
        ++s;
    }
    return s;
}

void noteHeader(Parse &parse, const char *line) {
    const char *start = line;
    if (parse.lineNumber == 1 && strncmp(start, "\xEF\xBB\xBF", 3) == 0)
        start += 3;
    while (*start && isspace(static_cast<unsigned char>(*start)))
        ++start;
    if (*start != '[' || (parse.afterName && start > line))
        return;
    const char *end = sectionEnd(start + 1);
    if (*end != ']')
        return;  // the parser reports the error
    parse.afterName = false;
    const size_t length = static_cast<size_t>(end - (start + 1));
    parse.inSection =
        strlen(parse.section) == length && memcmp(parse.section, start + 1, length) == 0;
    parse.found = parse.found || parse.inSection;
}

// An fgets for the parser. A line that does not fit ends the parse.
char *readLine(char *line, int size, void *stream) {
    Parse &parse = *static_cast<Parse *>(stream);
    const size_t room = static_cast<size_t>(size) - 1;
    size_t length = 0;
    bool complete = false;
    while (!complete) {
        if (parse.used == parse.filled) {
            const ssize_t got = parse.file->read(parse.chunk, sizeof parse.chunk);
            if (got < 0) {
                parse.readError = errno;
                return nullptr;
            }
            if (got == 0)
                break;
            parse.used = 0;
            parse.filled = static_cast<size_t>(got);
        }
        const char c = parse.chunk[parse.used];
        if (length == room) {
            if (c != '\n') {
                parse.tooLong = true;
                return nullptr;
            }
            ++parse.used;
            break;
        }
        line[length++] = c;
        ++parse.used;
        complete = c == '\n';
    }
    if (length == 0 && !complete)
        return nullptr;
    line[length] = '\0';
    ++parse.lineNumber;
    noteHeader(parse, line);
    return line;
}

int onKey(void *user, const char *, const char *name, const char *value) {
    Parse &parse = *static_cast<Parse *>(user);
    parse.afterName = name[0] != '\0';
    if (!parse.inSection)
        return 1;
    if (!kova::szHashSet(parse.hash, name, value)) {
        parse.outOfMemory = true;
        return 0;
    }
    return 1;
}

int fail(int error) {
    errno = error;
    return error == ENODATA ? 0 : -1;
}

}  // namespace

KOVA_EXPORT int KOLIBFileGetSection(const char *path, const char *section, KOLIBSzHash **hash) {
    if (!path || !section || !hash)
        return fail(EINVAL);
    kova::FileReader file(path);
    if (!file.isOpen())
        return fail(errno);
    KOLIBSzHash *read = KOLIBSzHashAlloc(kInitialKeys);
    if (!read)
        return fail(ENOMEM);

    Parse parse;
    parse.file = &file;
    parse.section = section;
    parse.hash = read;
    const int errorLine = ini_parse_stream(readLine, &parse, onKey, &parse);

    int error = 0;
    if (parse.readError)
        error = parse.readError;
    else if (parse.outOfMemory)
        error = ENOMEM;
    else if (parse.tooLong || errorLine != 0)
        error = EBADMSG;
    else if (!parse.found)
        error = ENODATA;
    if (error) {
        KOLIBSzHashFree(read);
        return fail(error);
    }
    KOLIBSzHashFree(*hash);
    *hash = read;
    return 1;
}
