# Every target of the project builds with the same warnings; the build is kept warning-free.
add_library(pellora_warnings INTERFACE)
if(MSVC)
  target_compile_options(pellora_warnings INTERFACE /W4 /utf-8)
else()
  target_compile_options(pellora_warnings INTERFACE -Wall -Wextra -Wpedantic)
endif()
# wxWidgets would otherwise define its own `_` macro, which clashes with ours.
add_compile_definitions(WXINTL_NO_GETTEXT_MACRO)
