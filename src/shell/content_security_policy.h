// The Content-Security-Policy the shell serves its own page with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The page fetches its news from the configured "API_URL" followed by this path.
inline constexpr std::string_view kNewsPath = "/launcher/news.php";

// The news address for `api_url` as a policy source, or nothing when `api_url` is not a plain http(s) address
// (scheme, host, optional port and path; no user, query, fragment, white space, quote, comma or semicolon)
// that could stand in a policy unchanged.
std::optional<std::string> news_source(std::string_view api_url);

// The page's policy: scripts, style sheets, fonts and pictures from its own origin only; no inline or
// evaluated script and no inline style element; no plugins, frames, forms or <base>; no framing by others;
// requests only to the news address of `api_url` ('none' when news_source refuses it). The bridge needs no
// allowance: its messages go through the web view's script-message handler and its replies are evaluated by
// the shell.
std::string page_content_security_policy(std::string_view api_url);

}  // namespace shell
