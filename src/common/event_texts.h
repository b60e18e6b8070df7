#ifndef KOVALOG_COMMON_EVENT_TEXTS_H
#define KOVALOG_COMMON_EVENT_TEXTS_H

#include <string.h>

#include <string_view>

namespace kovalog {

// A caller's text with its length; a null one stays null (data() is null),
// for the formats to show as they show a null text.
inline std::string_view measured(const char *text) noexcept {
    return text != nullptr ? std::string_view(text, strlen(text)) : std::string_view();
}

// The caller's texts of one event, measured once for both the transfer
// record and the syslog message.
struct EventTexts {
    std::string_view ip, user, event, path;

    static EventTexts of(const char *ip, const char *user, const char *event,
                         const char *path) noexcept {
        return {measured(ip), measured(user), measured(event), measured(path)};
    }
};

}  // namespace kovalog

#endif
