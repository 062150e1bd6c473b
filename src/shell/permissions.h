// The shell-service operations the page may call; every other operation name is refused.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace shell {

struct PermissionRow {
    // "store", "window", ...: the part of an operation name before the dot.
    std::string_view service;
    // Names after the dot, compared exactly.
    std::span<const std::string_view> operations;
};

std::span<const PermissionRow> permission_table();

// Whether `operation` ("window.close") is granted to the page. Names compare exactly and case-sensitively.
bool is_operation_permitted(std::string_view operation);

// "Operation not allowed: <operation>".
std::string operation_refusal(std::string_view operation);

}  // namespace shell
