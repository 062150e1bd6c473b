// The page bridge's fixed rules: granted operations, the opener's schemes, the wire messages, the page's
// policy.
#include <gtest/gtest.h>

#include "shell/bridge_message.h"
#include "shell/content_security_policy.h"
#include "shell/permissions.h"
#include "shell/url_policy.h"

// The list is written out here and not taken from the table, so a change to the granted operations
// has to be made in both places.
TEST(PermissionTableTest, GrantsExactlyTheListedOperations) {
    const char* granted[] = {
        "app.name",
        "app.version",
        "app.identifier",
        "app.bundle_type",
        "app.shell_version",
        "event.emit",
        "event.emit_to",
        "window.close",
        "window.start_dragging",
        "window.toggle_maximize",
        "window.minimize",
        "window.query",
        "opener.open_url",
        "opener.reveal_item",
        "store.load",
        "store.get_store",
        "store.get",
        "store.set",
        "store.has",
        "store.delete",
        "store.clear",
        "store.reset",
        "store.keys",
        "store.values",
        "store.entries",
        "store.length",
        "store.reload",
        "store.save",
        "updater.check",
        "updater.download",
        "updater.install",
        "updater.download_and_install",
        "process.exit",
        "process.relaunch",
        "dialog.ask",
        "dialog.confirm",
        "dialog.message",
        "dialog.open",
        "dialog.save",
    };
    // The two checks work together: the names in the list are distinct and each must be permitted,
    // so an equal total leaves no room in the table for another one.
    std::size_t total = 0;
    for (const auto& row : shell::permission_table()) total += row.operations.size();
    EXPECT_EQ(total, std::size(granted)) << "the table grants operations this list does not name";
    for (const char* operation : granted) EXPECT_TRUE(shell::is_operation_permitted(operation)) << operation;

    // Near misses of granted names: other operations of a known service, changed case, a missing
    // half on either side of the dot, and an extra part at the end. Names must match whole and
    // exactly.
    const char* refused[] = {"window.iconify",
                             "window.set_size",
                             "window.hide",
                             "Window.close",
                             "store.GET",
                             "store",
                             "store.",
                             ".get",
                             "fs.read_file",
                             "shell.execute",
                             "",
                             "window.close.x"};
    for (const char* operation : refused) EXPECT_FALSE(shell::is_operation_permitted(operation)) << operation;
    EXPECT_EQ(shell::operation_refusal("window.set_size"), "Operation not allowed: window.set_size");
}

TEST(UrlPolicyTest, OnlyMailTelAndWebSchemesOpen) {
    // The scheme is recognised in capitals too. This loop checks only that the address is
    // accepted, not the form in which it is returned.
    for (const char* url : {"https://www.quorvin.example/news", "http://example.com", "HTTPS://EXAMPLE.COM",
                            "mailto:support@quorvin.example", "tel:+4912345"}) {
        EXPECT_TRUE(shell::check_openable_url(url)) << url;
    }
    // An allowed scheme is not enough: "https:" and "http:relative" have no "//" and host after
    // it.
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share",
                            "quorvin://localhost/", "https:", "http:relative", "", "no-scheme"}) {
        auto checked = shell::check_openable_url(url);
        ASSERT_FALSE(checked) << url;
        EXPECT_EQ(checked.error(), std::string("URL not allowed: ") + url);
    }
}

// A mail link reaches the mail program with its address, subject and body only: fields such as "attach" are
// honoured by some mail programs and would send the player's files.
TEST(UrlPolicyTest, MailLinksKeepOnlyAddressSubjectAndBody) {
    struct Case {
        const char* url;
        const char* opened;  // null: refused
    };
    // Field names are decoded and compared without case, so "sub%6Aect" is the subject and
    // "%61ttach" is dropped as attach. The first of two subjects wins. Values are decoded and
    // encoded again: ";" becomes "%3B", while "%26" in a body stays encoded and cannot begin a new
    // field. In "100%zz+1" the "%" starts no valid escape, so it is kept as "%25", and "+" becomes
    // "%2B". An address that holds "?", "&", a line break or a space, plain or encoded, refuses
    // the whole link.
    const Case cases[] = {
        {"mailto:support@quorvin.example", "mailto:support@quorvin.example"},
        {"MailTo:a@b.c", "mailto:a@b.c"},
        {"mailto:a@b.c?attach=/home/u/.ssh/id_ed25519", "mailto:a@b.c"},
        {"mailto:a@b.c?subject=Hi%20there&attach=/x&body=Line%0D%0Atwo",
         "mailto:a@b.c?subject=Hi%20there&body=Line%0D%0Atwo"},
        {"mailto:a@b.c?%61ttach=/x&ATTACH=/y&Attachment=/z&attachment=/w", "mailto:a@b.c"},
        {"mailto:a@b.c?cc=x@y.z&bcc=x@y.z&to=x@y.z&in-reply-to=x", "mailto:a@b.c"},
        {"mailto:a@b.c?SUBJECT=x&Body=y", "mailto:a@b.c?subject=x&body=y"},
        {"mailto:a@b.c?sub%6Aect=x", "mailto:a@b.c?subject=x"},
        {"mailto:a@b.c?subject=a&subject=b", "mailto:a@b.c?subject=a"},
        {"mailto:a@b.c?body=x%26attach%3D%2Fetc%2Fpasswd", "mailto:a@b.c?body=x%26attach%3D%2Fetc%2Fpasswd"},
        {"mailto:a@b.c?subject=x;attach=/y", "mailto:a@b.c?subject=x%3Battach%3D%2Fy"},
        {"mailto:a@b.c?subject=100%zz+1", "mailto:a@b.c?subject=100%25zz%2B1"},
        {"mailto:a@b.c#x?attach=/y", "mailto:a@b.c"},
        {"mailto:?subject=x", "mailto:?subject=x"},
        {"mailto:a%3Fattach=/x@b.c", nullptr},
        {"mailto:a@b.c%26attach=/x", nullptr},
        {"mailto:a@b.c&attach=/x", nullptr},
        {"mailto:a@b.c%0D%0Aattach", nullptr},
        {"mailto:a b@c.d", nullptr},
    };
    for (const auto& c : cases) {
        auto checked = shell::check_openable_url(c.url);
        if (c.opened == nullptr) {
            // The text after ASSERT_FALSE is evaluated only when the check fails, which is when
            // there is a value to print.
            ASSERT_FALSE(checked) << c.url << " opened as " << *checked;
            EXPECT_EQ(checked.error(), std::string("URL not allowed: ") + c.url);
        } else {
            ASSERT_TRUE(checked) << c.url;
            EXPECT_EQ(*checked, c.opened) << c.url;
        }
    }
}

// The parser either yields a complete message or an error that starts with "bridge: ".
TEST(BridgeMessageTest, ReadsWellFormedMessagesAndRefusesOthers) {
    auto invoke = shell::parse_bridge_message(
        R"({"id":17,"kind":"invoke","name":"start_game","args":{"clientName":"OpenGL"}})");
    ASSERT_TRUE(invoke) << invoke.error();
    EXPECT_EQ(invoke->id, 17);
    EXPECT_EQ(invoke->kind, shell::CallKind::invoke);
    EXPECT_EQ(invoke->name, "start_game");
    EXPECT_EQ(invoke->args["clientName"], "OpenGL");
    // The arguments are left out here; they come back as an object, so code that receives a
    // message can look up keys without testing for null.
    auto call = shell::parse_bridge_message(R"({"id":1,"kind":"call","name":"window.close"})");
    ASSERT_TRUE(call);
    EXPECT_EQ(call->kind, shell::CallKind::call);
    EXPECT_TRUE(call->args.is_object());

    // Each text breaks one rule: it must be JSON, an object, with a positive whole number as id
    // and not a string, a known kind, a name that is text, and, if given, arguments that form an
    // object.
    for (const char* text :
         {"", "not json", "[1]", R"({"kind":"call","name":"x"})", R"({"id":0,"kind":"call","name":"x"})",
          R"({"id":"1","kind":"call","name":"x"})", R"({"id":1,"kind":"other","name":"x"})",
          R"({"id":1,"kind":"call","name":5})", R"({"id":1,"kind":"call","name":"x","args":[1]})"}) {
        auto parsed = shell::parse_bridge_message(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_TRUE(parsed.error().starts_with("bridge: ")) << parsed.error();
    }
}

// Values are written as JSON, so quotes and backslashes in a message cannot end the literal early.
// In the last case the string is split after "\xA8" because a hexadecimal escape takes in every
// hex digit that follows, and the letter "b" is one.
TEST(BridgeMessageTest, RepliesAndEventsAreJavaScriptCallsWithJsonLiterals) {
    EXPECT_EQ(shell::reply_script(17, true, nullptr), "window.__QUORVIN__.__reply(17, true, null)");
    EXPECT_EQ(shell::reply_script(18, false, "Config key 'X' not set for platform 'linux'"),
              R"(window.__QUORVIN__.__reply(18, false, "Config key 'X' not set for platform 'linux'"))");
    // The ordered JSON type keeps the keys as inserted, which makes the exact text comparison
    // below possible.
    nlohmann::ordered_json progress = {{"received", 65536}, {"total", 100000}, {"phase", "client"}};
    EXPECT_EQ(
        shell::emit_script("download-progress", progress),
        R"(window.__QUORVIN__.__emit("download-progress", {"received":65536,"total":100000,"phase":"client"}))");
    // Line separators would end a JavaScript string literal in older engines.
    EXPECT_EQ(shell::reply_script(1, true,
                                  "a\xE2\x80\xA8"
                                  "b</script>"),
              R"(window.__QUORVIN__.__reply(1, true, "a\u2028b</script>"))");
}

TEST(PagePolicyTest, AllowsRequestsOnlyToThePlainNewsAddress) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://api.quorvin.example", "https://api.quorvin.example/launcher/news.php"},
        {"HTTPS://api.quorvin.example:8443/v2", "https://api.quorvin.example:8443/v2/launcher/news.php"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/launcher/news.php"},
        {"http://[::1]:8080/api", "http://[::1]:8080/api/launcher/news.php"},
        {"", std::nullopt},
        {"ftp://api.quorvin.example", std::nullopt},
        {"https://", std::nullopt},
        {"https://user@api.quorvin.example", std::nullopt},
        {"https://api.quorvin.example:", std::nullopt},
        {"https://api.quorvin.example/a?b=c", std::nullopt},
        {"https://api.quorvin.example/#top", std::nullopt},
        // Each would end the source list and add a directive of its own.
        {"https://api.quorvin.example; script-src *", std::nullopt},
        {"https://api.quorvin.example/;script-src", std::nullopt},
        {"https://api.quorvin.example/,script-src", std::nullopt},
        {"https://api.quorvin.example 'unsafe-eval'", std::nullopt},
        {"https://api.quorvin.example/'unsafe-inline'", std::nullopt},
    };
    // Comparing optionals covers both outcomes: a refused address must give no value at all, not
    // an empty string.
    for (const auto& [api_url, source] : cases) EXPECT_EQ(shell::news_source(api_url), source) << api_url;
}

TEST(PagePolicyTest, KeepsEverythingToTheOwnOriginAndTheNews) {
    // The whole policy is compared as one text, so any directive added, dropped or loosened shows
    // up here.
    EXPECT_EQ(
        shell::page_content_security_policy("https://api.quorvin.example"),
        "default-src 'none'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
        "connect-src https://api.quorvin.example/launcher/news.php; object-src 'none'; base-uri 'none'; "
        "form-action 'none'; frame-ancestors 'none'");
    // An unusable API address closes the connection rule instead of leaving it out. The semicolon
    // in the searched text makes sure that no source follows 'none'.
    EXPECT_NE(shell::page_content_security_policy("javascript:alert(1)").find("connect-src 'none';"),
              std::string::npos);
}
