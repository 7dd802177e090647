#pragma once
// `[settings] status_listen`: the address and port the status listener of `pellora-cli watch`
// binds, written "127.0.0.1:9155" or "[::1]:9155". Only literal addresses: a name would make
// what the listener reaches depend on the resolver at each start.
#include <optional>
#include <string>
#include <string_view>

namespace pellora {

struct ListenAddress {
    std::string host;  // the address without brackets: "127.0.0.1", "::1"
    int port = 0;      // 1 to 65535
};

// The address in `text`, or nothing with `problem` saying why it cannot be used.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& problem);

// Why `text` cannot be `settings.status_listen`; nothing for a usable value or the empty text
// (the listener off).
std::optional<std::string> status_listen_problem(std::string_view text);

}  // namespace pellora
