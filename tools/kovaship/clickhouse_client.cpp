#include "clickhouse_client.h"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace kovaship {

namespace {

size_t appendBody(char *data, size_t size, size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

std::string escaped(CURL *curl, const std::string &text) {
    std::unique_ptr<char, decltype(&curl_free)> out(
        curl_easy_escape(curl, text.data(), static_cast<int>(text.size())), curl_free);
    if (!out)
        throw std::runtime_error("out of memory");
    return out.get();
}

std::string oneLine(std::string text) {
    for (char &c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace

Credentials readCredentials(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error(path + ": cannot read the credentials");
    Credentials credentials;
    std::getline(in, credentials.user);
    std::getline(in, credentials.password);
    if (credentials.user.empty())
        throw std::runtime_error(path + ": no user on the first line");
    return credentials;
}

ClickHouseClient::ClickHouseClient(std::vector<std::string> urls, Credentials credentials,
                                   std::chrono::seconds timeout)
    : urls_(std::move(urls)), credentials_(std::move(credentials)), timeout_(timeout) {
    if (urls_.empty())
        throw std::invalid_argument("no ClickHouse URL");
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curl_ = curl_easy_init();
    if (curl_ == nullptr)
        throw std::runtime_error("cannot start the HTTP client");
}

ClickHouseClient::~ClickHouseClient() { curl_easy_cleanup(static_cast<CURL *>(curl_)); }

Answer ClickHouseClient::post(const std::string &query, const std::string &body,
                              const std::vector<std::pair<std::string, std::string>> &settings) {
    Answer last;
    for (std::size_t tried = 0; tried < urls_.size(); ++tried) {
        last = postTo(urls_[current_], query, body, settings);
        // An answer from the server (a refused statement) would be the same
        // from the others: only a transport failure moves on.
        if (last.ok || !last.body.empty())
            return last;
        current_ = (current_ + 1) % urls_.size();
    }
    return last;
}

Answer ClickHouseClient::postTo(const std::string &url, const std::string &query,
                                const std::string &body,
                                const std::vector<std::pair<std::string, std::string>> &settings) {
    auto *curl = static_cast<CURL *>(curl_);
    std::string target =
        url + (url.find('?') == std::string::npos ? "?" : "&") + "query=" + escaped(curl, query);
    for (const auto &[name, value] : settings)
        target += "&" + escaped(curl, name) + "=" + escaped(curl, value);

    Answer answer;
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, target.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_.count()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!credentials_.user.empty()) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, credentials_.user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, credentials_.password.c_str());
    }
    // No "Expect: 100-continue" round trip before each batch.
    curl_slist *headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);

    if (code != CURLE_OK) {
        answer.body.clear();
        answer.error = url + ": " + curl_easy_strerror(code);
        return answer;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    answer.ok = status == 200;
    if (!answer.ok)
        answer.error = url + ": HTTP " + std::to_string(status) + ": " + oneLine(answer.body);
    return answer;
}

}  // namespace kovaship
