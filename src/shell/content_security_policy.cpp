// The page's Content-Security-Policy and the one address it may fetch from.
#include "shell/content_security_policy.h"

#include <algorithm>
#include <cctype>

namespace shell {
namespace {

// Builds the page's policy text and decides whether the configured address may appear in it.
// news_source splits the address into scheme, host, port and path and checks each part against a
// list of allowed characters, so that nothing in it can end a directive or add one.
// page_content_security_policy inserts the result, or 'none' after a refusal.
bool is_host_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
}

// Characters of a URL path that keep their meaning inside a policy (RFC 3986 pchar and "/", without ";" and
// "," which separate directives and policies, and without the quote that starts a keyword).
bool is_path_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%!$&()*+=:@/").contains(c);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::optional<std::string> news_source(std::string_view api_url) {
    auto scheme_end = api_url.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(api_url.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    std::string_view rest = api_url.substr(scheme_end + 3);
    // For the rest "host:8080/base" the authority is "host:8080" and the path "/base"; without a
    // slash the path is empty.
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path = rest.substr(authority.size());

    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal contains colons of its own, so its port can only be looked for after the
    // closing bracket.
    if (host.starts_with('[')) {
        auto close = host.find(']');
        // A closing bracket at index 1 means "[]", an empty address.
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        auto inside = host.substr(1, close - 1);
        if (!std::ranges::all_of(inside, [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
            }))
            return std::nullopt;
        auto after = host.substr(close + 1);
        if (!after.empty() && !after.starts_with(':')) return std::nullopt;
        port = after.empty() ? after : after.substr(1);
        // "[::1]:" announces a port and gives none, so it is refused like "host:" in the other
        // branch.
        if (after.starts_with(':') && port.empty()) return std::nullopt;
    } else {
        auto colon = host.find(':');
        if (colon != std::string_view::npos) {
            port = host.substr(colon + 1);
            host = host.substr(0, colon);
            if (port.empty()) return std::nullopt;
        }
        // User information is caught here or by the digit test: "@" is no host character, and in
        // "user:pw@host" the supposed port is "pw@host".
        if (host.empty() || !std::ranges::all_of(host, is_host_char)) return std::nullopt;
    }
    // An absent port is empty and passes both tests.
    if (port.size() > 5 ||
        !std::ranges::all_of(port, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    if (!std::ranges::all_of(path, is_path_char)) return std::nullopt;
    // A base path stays in front: "/base" yields "/base/launcher/news.php".
    return scheme + "://" + std::string(authority) + std::string(path) + std::string(kNewsPath);
}

std::string page_content_security_policy(std::string_view api_url) {
    auto news = news_source(api_url);
    return "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
           "connect-src " +
           news.value_or("'none'") +
           "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace shell
