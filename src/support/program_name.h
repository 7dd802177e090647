#pragma once

namespace pellora {

// The program's name as the lower layers need it: it names the per-user data folder and the
// credential store's service. The layers above read it as Config::APP_NAME.
inline constexpr const char* PROGRAM_NAME = "Pellora";

}  // namespace pellora
