#pragma once
// What the process runner's system-specific halves share.
#include <cstddef>
#include <string>
#include <string_view>

namespace pellora::process_detail {

// Whether an environment entry ("NAME=value", char or wchar_t text) sets one of
// `secret_environment_variables()`. Names are compared without regard to ASCII case, as
// Windows compares them; a drive's current folder ("=C:=C:\dir") is never a secret.
bool is_secret_entry(std::string_view entry);
bool is_secret_entry(std::wstring_view entry);

// The end of a child's standard error as it arrives: memory stays bounded however much it
// writes, and the last lines are cut out once it is over.
class ErrorTail {
  public:
    static constexpr std::size_t kept_bytes = 64 * 1024;

    void add(const char* data, std::size_t size);
    // The last `lines` lines, each with its line end as written (the last may lack one). A line
    // that reaches back past the kept bytes keeps only its end.
    std::string last_lines(std::size_t lines) const;

  private:
    std::string text_;
};

}  // namespace pellora::process_detail
