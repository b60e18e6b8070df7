#include "event_row.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace kovaship {

namespace {

template <typename T>
bool number(std::string_view text, T &value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

std::string text(const nlohmann::json &object, const char *name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The length of the valid UTF-8 sequence at text[at], or 0.
std::size_t utf8Length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

nlohmann::json optionalNumber(const std::optional<uint64_t> &value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::optional<int64_t> rfc3339Microseconds(std::string_view text) {
    // YYYY-MM-DDThh:mm:ss[.f...](Z|+hh:mm|-hh:mm)
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
        (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    int64_t year;
    unsigned month, day, hour, minute, second;
    if (!number(text.substr(0, 4), year) || !number(text.substr(5, 2), month) ||
        !number(text.substr(8, 2), day) || !number(text.substr(11, 2), hour) ||
        !number(text.substr(14, 2), minute) || !number(text.substr(17, 2), second) || month < 1 ||
        month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t at = 19;
    int64_t micros = 0;
    if (at < text.size() && text[at] == '.') {
        int64_t scale = 100000;
        std::size_t digits = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
            micros += (text[at] - '0') * scale;
            scale /= 10;
        }
        if (digits == 0)
            return std::nullopt;
    }
    int64_t offset = 0;
    const std::string_view zone = text.substr(at);
    if (zone == "Z" || zone == "z") {
        offset = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        unsigned zoneHours, zoneMinutes;
        if (!number(zone.substr(1, 2), zoneHours) || !number(zone.substr(4, 2), zoneMinutes) ||
            zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        offset =
            static_cast<int64_t>(zoneHours * 60 + zoneMinutes) * 60 * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const int64_t seconds =
        daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return seconds * 1000000 + micros;
}

std::optional<uint64_t> exactBytes(std::string_view sizeText) {
    constexpr std::string_view kUnit = " Bytes";
    if (sizeText.size() <= kUnit.size() || sizeText.substr(sizeText.size() - kUnit.size()) != kUnit)
        return std::nullopt;
    const std::string_view digits = sizeText.substr(0, sizeText.size() - kUnit.size());
    int64_t value;
    if (!number(digits, value) || (digits[0] == '-' && value >= 0) ||
        (digits.size() > 1 && digits[digits[0] == '-'] == '0'))
        return std::nullopt;
    // The library prints the unsigned size as a signed number.
    return static_cast<uint64_t>(value);
}

std::string fallbackEventId(std::string_view raw) {
    uint64_t hash = 14695981039346656037ULL;
    for (const char c : raw) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char out[21];
    std::snprintf(out, sizeof out, "raw-%016llx", static_cast<unsigned long long>(hash));
    return out;
}

std::string validUtf8(std::string_view text, bool &replaced) {
    std::string out;
    out.reserve(text.size());
    replaced = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8Length(text, at);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            replaced = true;
            ++at;
        } else {
            out.append(text.substr(at, length));
            at += length;
        }
    }
    return out;
}

std::string eventRow(std::string_view input) {
    nlohmann::ordered_json row;
    // rsyslog passes a value's bytes as they came: a path need not be UTF-8,
    // a JSON text must.
    bool replaced = false;
    const std::string line = validUtf8(input, replaced);
    nlohmann::json in = nlohmann::json::parse(line, nullptr, false);
    std::string problem;
    if (in.is_discarded() || !in.is_object()) {
        in = nlohmann::json::object();
        problem = "not a JSON object from the collector's template";
    } else if (replaced) {
        problem = "bytes that are not UTF-8 replaced by U+FFFD";
    }
    const std::string raw = in.contains("raw") ? text(in, "raw") : line;
    std::string id = text(in, "eid");
    if (id.empty()) {
        id = fallbackEventId(raw);
        if (problem.empty())
            problem = "no event id from the file server: the raw message's hash stands for it";
    }
    const std::string received = text(in, "received"), time = text(in, "time");
    const auto receivedMicros = rfc3339Microseconds(received);
    const auto eventMicros = rfc3339Microseconds(time);
    if (problem.empty() && !receivedMicros)
        problem = "receive time not understood: " + received;
    if (problem.empty() && !eventMicros)
        problem = "event time not understood: " + time;
    const std::string kind = text(in, "isdir"), size = text(in, "fsize");

    row["event_id"] = id;
    row["host"] = text(in, "host");
    row["received_usec"] = std::max<int64_t>(receivedMicros.value_or(0), 0);
    row["event_usec"] = std::max<int64_t>(eventMicros.value_or(0), 0);
    row["event_time_text"] = time;
    row["service"] = text(in, "app");
    row["procid"] = text(in, "procid");
    row["ip"] = text(in, "ip");
    row["user"] = text(in, "user");
    row["event"] = text(in, "event");
    row["is_dir"] = kind == "Folder" ? nlohmann::json(1)
                    : kind == "File" ? nlohmann::json(0)
                                     : nlohmann::json(nullptr);
    row["size_text"] = size;
    row["size_bytes"] = optionalNumber(exactBytes(size));
    row["path"] = text(in, "path");
    // The library's syslog message carries no ACL; the column is kept for
    // a sender that does.
    row["acl"] = nullptr;
    row["raw"] = raw;
    row["problem"] = problem;
    return row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kovaship
