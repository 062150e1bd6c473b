// quorvin-publish: turns a client folder or an HD map folder into the files an operator uploads to the CDN.
//
//   quorvin-publish client CLIENT_DIR OUT_DIR [--version N] [--archive-name NAME] [--json] [--no-chunked]
//                   [--secret-key FILE --platform macos|linux|windows [--expires-in DAYS]]
//   quorvin-publish hdmap HDMAP_DIR OUT_DIR --rev REV [--secret-key FILE [--expires-in DAYS]]
//   quorvin-publish launcher EXECUTABLE OUT_DIR --version V --url URL --secret-key FILE [--target T] [--notes
//   TEXT]
//
// When OUT_DIR already holds a client publication, the client mode also reports what an update from it costs
// a player (files changed, added and removed; bytes of a full-archive and of a partial update); --json prints
// the whole result as one JSON object instead. With --secret-key the client manifest and the HD map's
// latest.json are signed into <document>.minisig beside them; --expires-in puts a date on that signature.
// Files above 1 MiB are stored in content-defined chunks of flushed blocks, with the chunk index and the
// block file beside the archive, so that a launcher fetches only the chunks or blocks of a file that changed;
// --no-chunked stores every file as one plain Deflate stream without either (--chunked, the default, is still
// taken). Exit status: 0 when the files
// were written, 1 when publishing failed, 2 for a usage error.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "publisher/publish_client.h"
#include "publisher/publish_hdmap.h"
#include "publisher/publish_launcher.h"

namespace {

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// A signature lives at most about a century; a longer wish is a typing error.
constexpr std::uint32_t max_expiry_days = 36500;
constexpr std::int64_t seconds_per_day = 86400;

constexpr const char* usage =
    "usage: quorvin-publish client CLIENT_DIR OUT_DIR [--version N] [--archive-name NAME] [--json] "
    "[--no-chunked]\n"
    "                       [--secret-key FILE --platform macos|linux|windows [--expires-in DAYS]]\n"
    "       quorvin-publish hdmap HDMAP_DIR OUT_DIR --rev REV [--secret-key FILE [--expires-in DAYS]]\n"
    "       quorvin-publish launcher EXECUTABLE OUT_DIR --version V --url URL --secret-key FILE [--target T] "
    "[--notes TEXT]\n";

struct Arguments {
    std::vector<std::string> positional;
    std::optional<std::string> version;
    std::optional<std::string> archive_name;
    std::optional<std::string> rev;
    std::optional<std::string> url;
    std::optional<std::string> secret_key;
    std::optional<std::string> target;
    std::optional<std::string> notes;
    std::optional<std::string> platform;
    std::optional<std::string> expires_in;
    bool json = false;
    // --chunked or --no-chunked, when given.
    std::optional<bool> chunked;

    bool has_launcher_options() const { return url || target || notes; }
    // --platform and --expires-in describe a signature, so they come only with a key.
    bool signing_options_fit(bool platform_wanted) const {
        if (!secret_key) return !platform && !expires_in;
        return platform_wanted == platform.has_value();
    }
};

// Options may stand anywhere after the mode; each takes the next word as its value.
std::optional<Arguments> read_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--chunked" || word == "--no-chunked") {
            if (arguments.chunked) return std::nullopt;
            arguments.chunked = word == "--chunked";
            continue;
        }
        if (word == "--json") {
            if (arguments.json) return std::nullopt;
            arguments.json = true;
            continue;
        }
        std::optional<std::string>* option = nullptr;
        if (word == "--version") option = &arguments.version;
        if (word == "--archive-name") option = &arguments.archive_name;
        if (word == "--rev") option = &arguments.rev;
        if (word == "--url") option = &arguments.url;
        if (word == "--secret-key") option = &arguments.secret_key;
        if (word == "--target") option = &arguments.target;
        if (word == "--notes") option = &arguments.notes;
        if (word == "--platform") option = &arguments.platform;
        if (word == "--expires-in") option = &arguments.expires_in;
        if (option == nullptr) {
            if (word.starts_with("--")) return std::nullopt;
            arguments.positional.push_back(word);
            continue;
        }
        if (i + 1 >= argc || option->has_value()) return std::nullopt;
        *option = argv[++i];
    }
    return arguments;
}

std::optional<std::uint32_t> parse_whole_number(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The signature the command line asks for (none without --secret-key), or the usage error's text.
runtime::Result<std::optional<publisher::SigningOptions>> signing_options(const Arguments& arguments) {
    if (!arguments.secret_key) return std::optional<publisher::SigningOptions>();
    publisher::SigningOptions signing{*arguments.secret_key, std::nullopt};
    if (arguments.expires_in) {
        const auto days = parse_whole_number(*arguments.expires_in);
        if (!days || *days == 0 || *days > max_expiry_days)
            return runtime::fail("--expires-in takes a whole number of days from 1 to " +
                                 std::to_string(max_expiry_days));
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        signing.expires_at = now + static_cast<std::int64_t>(*days) * seconds_per_day;
    }
    return std::optional(signing);
}

nlohmann::ordered_json signature_json(const publisher::SignedDocument& signature) {
    return {{"file", signature.signature.string()}, {"trusted_comment", signature.trusted_comment}};
}

std::string signature_line(const publisher::SignedDocument& signature) {
    return "signed \"" + signature.trusted_comment + "\": " + signature.signature.string() + "\n";
}

int publish_client(const Arguments& arguments) {
    publisher::ClientOptions options;
    auto signing = signing_options(arguments);
    if (!signing) {
        std::cerr << "quorvin-publish: " << signing.error() << '\n';
        return exit_usage;
    }
    options.signing = *signing;
    if (arguments.platform) {
        if (*arguments.platform != "macos" && *arguments.platform != "linux" &&
            *arguments.platform != "windows") {
            std::cerr << "quorvin-publish: --platform takes macos, linux or windows\n";
            return exit_usage;
        }
        options.platform = *arguments.platform;
    }
    if (arguments.version) {
        options.version = parse_whole_number(*arguments.version);
        if (!options.version) {
            std::cerr << "quorvin-publish: --version takes a whole number from 0 to 4294967295\n";
            return exit_usage;
        }
    }
    if (arguments.archive_name) options.archive_name = *arguments.archive_name;
    options.chunked = arguments.chunked.value_or(true);
    auto published = publisher::publish_client(arguments.positional[1], arguments.positional[2], options);
    if (!published) {
        std::cerr << "quorvin-publish: " << published.error() << '\n';
        return exit_failed;
    }
    const downloader::Manifest& manifest = published->manifest;
    if (arguments.json) {
        nlohmann::ordered_json result{
            {"version", manifest.version},
            {"files", manifest.files.size()},
            {"archive",
             {{"name", manifest.archive.name},
              {"size", manifest.archive.size},
              {"hash", manifest.archive.hash},
              {"sha256", manifest.archive.sha256}}},
            {"update_cost", published->update_cost ? publisher::update_cost_json(*published->update_cost)
                                                   : nlohmann::ordered_json(nullptr)}};
        if (!published->no_update_cost.empty()) result["no_update_cost"] = published->no_update_cost;
        if (manifest.chunk_index)
            result["chunk_index"] = {{"name", manifest.chunk_index->name},
                                     {"size", manifest.chunk_index->size}};
        if (published->signature) result["signature"] = signature_json(*published->signature);
        std::cout << result.dump() << '\n';
        return exit_ok;
    }
    std::cout << "client version " << manifest.version << ": " << manifest.files.size() << " files, archive "
              << manifest.archive.name << " (" << manifest.archive.size << " bytes, md5 "
              << manifest.archive.hash << ")\n";
    if (manifest.chunk_index)
        std::cout << "chunk index " << manifest.chunk_index->name << " (" << manifest.chunk_index->size
                  << " bytes)\n";
    if (published->signature) std::cout << signature_line(*published->signature);
    if (published->update_cost) std::cout << publisher::update_cost_text(*published->update_cost);
    if (!published->no_update_cost.empty())
        std::cerr << "quorvin-publish: no update cost: " << published->no_update_cost << '\n';
    return exit_ok;
}

int publish_hdmap(const Arguments& arguments) {
    const auto signing = signing_options(arguments);
    if (!signing) {
        std::cerr << "quorvin-publish: " << signing.error() << '\n';
        return exit_usage;
    }
    auto published =
        publisher::publish_hdmap(arguments.positional[1], arguments.positional[2], *arguments.rev, *signing);
    if (!published) {
        std::cerr << "quorvin-publish: " << published.error() << '\n';
        return exit_failed;
    }
    std::cout << "hdmap revision " << *arguments.rev << ": " << published->files.size() << " files\n";
    if (published->signature) std::cout << signature_line(*published->signature);
    return exit_ok;
}

int publish_launcher(const Arguments& arguments) {
    publisher::LauncherOptions options;
    options.version = *arguments.version;
    options.url = *arguments.url;
    options.secret_key = *arguments.secret_key;
    if (arguments.target) options.target = *arguments.target;
    options.notes = arguments.notes;
    auto published = publisher::publish_launcher(arguments.positional[1], arguments.positional[2], options);
    if (!published) {
        std::cerr << "quorvin-publish: " << published.error() << '\n';
        return exit_failed;
    }
    std::cout << "launcher signed \"" << published->trusted_comment << "\": " << published->feed.string()
              << ", " << published->signature.string() << '\n';
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::cout << "quorvin-publish " << LAUNCHER_VERSION << '\n';
        return exit_ok;
    }
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << usage << "       quorvin-publish --help | --version\n";
        return exit_ok;
    }
    const auto arguments = read_arguments(argc, argv);
    if (!arguments || arguments->positional.size() != 3) {
        std::cerr << usage;
        return exit_usage;
    }
    const std::string& mode = arguments->positional[0];
    if (mode == "client" && !arguments->rev && !arguments->has_launcher_options() &&
        arguments->signing_options_fit(true))
        return publish_client(*arguments);
    if (arguments->chunked.has_value() && mode != "client") {
        std::cerr << usage;
        return exit_usage;
    }
    if (mode == "hdmap" && arguments->rev && !arguments->version && !arguments->archive_name &&
        !arguments->has_launcher_options() && !arguments->json && arguments->signing_options_fit(false))
        return publish_hdmap(*arguments);
    if (mode == "launcher" && arguments->version && arguments->url && arguments->secret_key &&
        !arguments->rev && !arguments->archive_name && !arguments->json && !arguments->platform &&
        !arguments->expires_in)
        return publish_launcher(*arguments);
    std::cerr << usage;
    return exit_usage;
}
