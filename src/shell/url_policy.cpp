// The opener's scheme rule, and the rebuilt form of mail links.
#include "shell/url_policy.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace shell {
namespace {

constexpr std::string_view kMailScheme = "mailto";
// The only header fields a mail link may fill in; "attach" and the like are honoured by some mail programs.
constexpr std::array<std::string_view, 2> kMailFields{"subject", "body"};

std::string lower_ascii(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-escapes decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 &&
            hex_value(text[at + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2])));
            at += 2;
        } else {
            decoded.push_back(text[at]);
        }
    }
    return decoded;
}

// Every byte but letters, digits and "-._~" escaped: the value cannot end its field or start another.
std::string percent_encoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded.push_back(c);
        } else {
            encoded += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
        }
    }
    return encoded;
}

// An address part is printable ASCII without spaces that, decoded, holds nothing that could start a field.
bool is_plain_address(std::string_view address) {
    for (char c : percent_decoded(address)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '?' || c == '&' || c == '#') return false;
    }
    return true;
}

// "mailto:" + the address + the first subject and body fields, each decoded and escaped anew; every other
// field and any fragment are dropped. Empty when the address itself is not plain.
std::optional<std::string> rebuilt_mail_link(std::string_view rest) {
    rest = rest.substr(0, rest.find('#'));
    const auto question = rest.find('?');
    const std::string_view address = rest.substr(0, question);
    if (!is_plain_address(address)) return std::nullopt;
    std::array<std::optional<std::string>, kMailFields.size()> values;
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto equals = field.find('=');
        const std::string name = lower_ascii(percent_decoded(field.substr(0, equals)));
        const std::string_view value =
            equals == std::string_view::npos ? std::string_view() : field.substr(equals + 1);
        for (std::size_t i = 0; i < kMailFields.size(); ++i) {
            if (name == kMailFields[i] && !values[i]) values[i] = percent_decoded(value);
        }
    }
    std::string link = std::string(kMailScheme) + ":" + std::string(address);
    char separator = '?';
    for (std::size_t i = 0; i < kMailFields.size(); ++i) {
        if (!values[i]) continue;
        link += separator;
        link += std::string(kMailFields[i]) + "=" + percent_encoded(*values[i]);
        separator = '&';
    }
    return link;
}

}  // namespace

runtime::Result<std::string> check_openable_url(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kSchemes{kMailScheme, "tel", "http", "https"};
    auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const std::string scheme = lower_ascii(url.substr(0, colon));
        if (scheme == kMailScheme) {
            if (auto link = rebuilt_mail_link(url.substr(colon + 1))) return *link;
        } else {
            bool web = scheme == "http" || scheme == "https";
            // A web URL needs a host: "https:" alone or "http:foo" would make the system guess.
            bool well_formed = !web || url.substr(colon + 1).starts_with("//");
            if (well_formed && std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end()) {
                return std::string(url);
            }
        }
    }
    return runtime::fail(kUrlNotAllowedPrefix + std::string(url));
}

}  // namespace shell
