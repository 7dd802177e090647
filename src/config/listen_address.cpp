#include "config/listen_address.h"

#include <cctype>
#include <cstdint>

namespace pellora {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (const char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// Four decimal parts of 0 to 255, without leading zeros (which some readers take as octal).
bool is_ipv4(std::string_view s) {
    int parts = 0;
    while (true) {
        const std::size_t dot = s.find('.');
        const std::string_view part = s.substr(0, dot);
        if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) {
            return false;
        }
        int value = 0;
        for (const char c : part) {
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) {
            break;
        }
        s.remove_prefix(dot + 1);
    }
    return parts == 4;
}

bool is_hex_group(std::string_view g) {
    if (g.empty() || g.size() > 4) {
        return false;
    }
    for (const char c : g) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// RFC 4291's text forms: eight groups, "::" once for a run of zero groups, a dotted IPv4
// address as the last two. No zone ("%eth0"): a listener on a link-local address is not what
// a status port is for.
bool is_ipv6(std::string_view s) {
    const std::size_t gap = s.find("::");
    if (gap != std::string_view::npos && s.find("::", gap + 1) != std::string_view::npos) {
        return false;
    }
    int groups = 0;
    const auto count_groups = [&groups](std::string_view part, bool last) {
        if (part.empty()) {
            return true;
        }
        while (true) {
            const std::size_t colon = part.find(':');
            const std::string_view g = part.substr(0, colon);
            if (colon == std::string_view::npos && last && g.find('.') != std::string_view::npos) {
                if (!is_ipv4(g)) {
                    return false;
                }
                groups += 2;
                return true;
            }
            if (!is_hex_group(g)) {
                return false;
            }
            ++groups;
            if (colon == std::string_view::npos) {
                return true;
            }
            part.remove_prefix(colon + 1);
        }
    };
    if (gap == std::string_view::npos) {
        return count_groups(s, true) && groups == 8;
    }
    return count_groups(s.substr(0, gap), false) && count_groups(s.substr(gap + 2), true) &&
           groups <= 7;
}

constexpr const char* FORM = "an IP address and a port, like 127.0.0.1:9155 or [::1]:9155";

}  // namespace

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string& problem) {
    std::string_view host;
    std::string_view port;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            problem = std::string("'") + std::string(text) + "' is not " + FORM;
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        if (!is_ipv6(host)) {
            problem = std::string("'") + std::string(host) + "' is not an IPv6 address";
            return std::nullopt;
        }
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            problem = std::string("'") + std::string(text) + "' has no port: give " + FORM;
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) {
            problem = std::string("'") + std::string(text) +
                      "': an IPv6 address goes in brackets, like [::1]:9155";
            return std::nullopt;
        }
        if (!is_ipv4(host)) {
            problem = std::string("'") + std::string(host) + "' is not an IP address (" + FORM +
                      "; no host names)";
            return std::nullopt;
        }
    }
    std::int64_t number = 0;
    if (all_digits(port) && port.size() <= 5) {
        for (const char c : port) {
            number = number * 10 + (c - '0');
        }
    }
    if (number < 1 || number > 65535) {
        problem = std::string("the port '") + std::string(port) + "' is not from 1 to 65535";
        return std::nullopt;
    }
    return ListenAddress{std::string(host), static_cast<int>(number)};
}

std::optional<std::string> status_listen_problem(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::string problem;
    if (!parse_listen_address(text, problem)) {
        return "settings.status_listen: " + problem;
    }
    return std::nullopt;
}

}  // namespace pellora
