# The manual pages of pellora and pellora-cli and the bash completion of pellora-cli, made at
# build time from the programs' own --help and --version, so they follow every change of a
# command or an option. help2man writes the pages (gzip -9n, as Debian installs them);
# packaging/cli-docs reads pellora-cli's help command by command for the page's COMMANDS section
# and for the completion. Included by cmake/Install.cmake, which leaves out Windows.
#
# The programs run during the build, so a cross build cannot make these, and the sanitizer and
# fuzzing builds, which nothing packages, do not.
if(CMAKE_CROSSCOMPILING OR PELLORA_SANITIZE OR PELLORA_FUZZ)
  return()
endif()

find_program(PELLORA_HELP2MAN NAMES help2man)
find_program(PELLORA_PYTHON3 NAMES python3)
if(NOT PELLORA_HELP2MAN OR NOT PELLORA_PYTHON3)
  message(WARNING "help2man or python3 not found: the installation has no manual pages and no "
                  "bash completion (scripts/setup-deps installs both)")
  return()
endif()

set(docs_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${docs_out})
# The page's date: the configure time, or SOURCE_DATE_EPOCH when set, as for the changelog.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(docs_epoch $ENV{SOURCE_DATE_EPOCH})
else()
  string(TIMESTAMP docs_epoch "%s" UTC)
endif()
# English whatever the builder's locale, no display, and nothing read from or written to the
# builder's home.
set(docs_env ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
             SOURCE_DATE_EPOCH=${docs_epoch} LC_ALL=C.UTF-8 LANGUAGE=
             HOME=${docs_out}/home)
set(help2man_options --no-info --no-discard-stderr --section=1)

set(docs_targets)
if(TARGET pellora-cli)
  set(page ${docs_out}/pellora-cli.1)
  set(completion ${docs_out}/pellora-cli.bash-completion)
  add_custom_command(OUTPUT ${page}.gz ${completion}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_out}/home
    COMMAND ${docs_env} ${PELLORA_PYTHON3} ${PROJECT_SOURCE_DIR}/packaging/cli-docs
            $<TARGET_FILE:pellora-cli> --man ${docs_out}/pellora-cli.commands.h2m
            --completion ${completion}
    # The generated COMMANDS first: help2man orders the other sections as it meets them.
    COMMAND ${docs_env} ${PELLORA_HELP2MAN} ${help2man_options}
            --include=${docs_out}/pellora-cli.commands.h2m
            --include=${PROJECT_SOURCE_DIR}/packaging/pellora-cli.h2m
            --output=${page} $<TARGET_FILE:pellora-cli>
    COMMAND gzip -9nf ${page}
    DEPENDS pellora-cli ${PROJECT_SOURCE_DIR}/packaging/cli-docs
            ${PROJECT_SOURCE_DIR}/packaging/pellora-cli.h2m
    COMMENT "Manual page and bash completion of pellora-cli from its help" VERBATIM)
  list(APPEND docs_targets ${page}.gz ${completion})
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
  install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME pellora-cli COMPONENT cli)
endif()
if(TARGET pellora)
  # pellora prints --help and --version without opening a display.
  set(page ${docs_out}/pellora.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${docs_out}/home
    COMMAND ${docs_env} ${PELLORA_HELP2MAN} ${help2man_options}
            --include=${PROJECT_SOURCE_DIR}/packaging/pellora.h2m --output=${page}
            $<TARGET_FILE:pellora>
    COMMAND gzip -9nf ${page}
    DEPENDS pellora ${PROJECT_SOURCE_DIR}/packaging/pellora.h2m
    COMMENT "Manual page of pellora from its help" VERBATIM)
  list(APPEND docs_targets ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT gui)
endif()
if(docs_targets)
  add_custom_target(pellora_command_docs ALL DEPENDS ${docs_targets})
endif()
