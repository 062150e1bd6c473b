// The semantic-version reader: what it accepts prints back to a text that reads as an equal version, and the
// order is a total order on it.
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/semantic_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\n');
    auto a = shell::SemanticVersion::parse(input.substr(0, split));
    if (!a) return 0;
    auto again = shell::SemanticVersion::parse(a->to_string());
    if (!again || !(*again == *a) || (*again <=> *a) != std::strong_ordering::equal) std::abort();
    if (split == std::string_view::npos) return 0;
    auto b = shell::SemanticVersion::parse(input.substr(split + 1));
    if (!b) return 0;
    auto forward = *a <=> *b;
    auto backward = *b <=> *a;
    if ((forward == std::strong_ordering::less) != (backward == std::strong_ordering::greater)) std::abort();
    if ((forward == std::strong_ordering::equal) != (*a == *b)) std::abort();
    return 0;
}
