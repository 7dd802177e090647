#pragma once

#include <string>

#include "config/app_config.h"

namespace pellora {

// A new notification token: HTTP_AUTH_TOKEN_LENGTH secure random bytes in URL-safe Base64
// without padding (43 characters).
std::string generate_auth_token();

// The notification token; an empty or placeholder value is replaced by a new token, which is
// saved at once. Never logs the token.
std::string ensure_auth_token_exists(AppConfiguration& config, AppConfigManager& manager,
                                     const Logger& logger);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equals(const std::string& a, const std::string& b);

}  // namespace pellora
