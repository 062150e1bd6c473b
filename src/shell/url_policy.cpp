// The opener's scheme rule.
#include "shell/url_policy.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace shell {

runtime::Result<std::string> check_openable_url(std::string_view url) {
    static constexpr std::array<std::string_view, 4> kSchemes{"mailto", "tel", "http", "https"};
    auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        std::string scheme(url.substr(0, colon));
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        bool web = scheme == "http" || scheme == "https";
        // A web URL needs a host: "https:" alone or "http:foo" would make the system guess.
        bool well_formed = !web || url.substr(colon + 1).starts_with("//");
        if (well_formed && std::find(kSchemes.begin(), kSchemes.end(), scheme) != kSchemes.end()) {
            return std::string(url);
        }
    }
    return runtime::fail(kUrlNotAllowedPrefix + std::string(url));
}

}  // namespace shell
