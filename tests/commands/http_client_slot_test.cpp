// The process-wide HTTP client slot.
#include "commands/download/http_client_slot.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace commands::download {
namespace {

TEST(HttpClientSlot, EveryCallerGetsTheSameClientEvenWhenRacingForTheFirst) {
    constexpr int callers = 8;
    std::vector<downloader::HttpClient*> seen(callers, nullptr);
    {
        // The inner block ends by joining the threads, so every slot is written before it is read
        // below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < callers; ++i) {
            // Each thread writes only its own element, so no lock is needed.
            threads.emplace_back([&seen, i] {
                auto client = get_http_client();
                if (client) seen[i] = client->get();
            });
        }
    }
    // Without this, eight failed calls would compare equal as null pointers.
    ASSERT_NE(seen[0], nullptr);
    for (auto* client : seen) EXPECT_EQ(client, seen[0]);
    auto later = get_http_client();
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->get(), seen[0]);
}

}  // namespace
}  // namespace commands::download
