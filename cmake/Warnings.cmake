# Every target of the project builds with the same warnings; the build is kept warning-free.
add_library(pellora_warnings INTERFACE)
if(MSVC)
  target_compile_options(pellora_warnings INTERFACE /W4 /utf-8)
else()
  target_compile_options(pellora_warnings INTERFACE -Wall -Wextra -Wpedantic)
endif()
# wxWidgets would otherwise define its own `_` macro, which clashes with ours.
add_compile_definitions(WXINTL_NO_GETTEXT_MACRO)
# GCC 12 takes some std::string concatenations for overlapping copies once inlined at -O2
# (-Wrestrict, a known false positive that GCC 13 no longer gives): off for that compiler alone,
# so that a warning-free build means the same in every build type.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(pellora_warnings INTERFACE -Wno-restrict)
endif()
