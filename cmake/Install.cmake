# Installation on Linux and other POSIX systems, in the FHS places under CMAKE_INSTALL_PREFIX:
# the programs in bin, the resources they read at run time in share/pellora/resources (where
# get_resource_path looks beside bin), the desktop entry and the icons where desktop
# environments look for them, the manual pages and the bash completion, the systemd user unit,
# the copyright file and the user guide. Windows has its NSIS installer.
#
# Two install components, one Debian package each (cmake/Package.cmake): `cli` is all that
# pellora-cli needs and links no wx or GTK, so that a server takes it alone; `gui` is the window
# and what only the window reads, and its package depends on the cli one. Each file is in one.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

if(TARGET pellora-cli)
  install(TARGETS pellora-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
endif()
if(TARGET pellora)
  install(TARGETS pellora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
endif()

# What resources/CMakeLists.txt puts beside the built executables. pellora-cli reads
# appinfo.ini (the version); the icon is the window's.
install(DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/pellora/resources COMPONENT cli
  PATTERN icon.ico EXCLUDE)
if(TARGET pellora)
  install(FILES ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/resources/icon.ico
    DESTINATION ${CMAKE_INSTALL_DATADIR}/pellora/resources COMPONENT gui)
endif()

# The documentation a Debian package must carry: the copyright file and a changelog in Debian's
# format, compressed without a name or time stamp (gzip -n) so that it is the same in every
# build. The date is the configure time, or SOURCE_DATE_EPOCH when set. Each package has its
# own folder, named as the package (not the project name GNUInstallDirs would use); the user
# guide is pellora-cli's, since the service is.
string(TIMESTAMP PELLORA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nfk ${CMAKE_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(pellora_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
if(TARGET pellora-cli)
  install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz docs/user-guide.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pellora-cli COMPONENT cli)
endif()
if(TARGET pellora)
  install(FILES packaging/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pellora COMPONENT gui)
endif()
if(TARGET pellora-cli)
  # The user unit for `pellora-cli watch`, where systemd looks for units of packages; installed,
  # not enabled: each user turns it on with `systemctl --user enable --now pellora-watch`.
  # lib/, not CMAKE_INSTALL_LIBDIR, which can name the architecture's folder.
  install(FILES resources/pellora-watch.service DESTINATION lib/systemd/user COMPONENT cli)
endif()

# Manual pages and bash completion, from the programs' own help.
include(${CMAKE_CURRENT_LIST_DIR}/CommandDocs.cmake)

if(TARGET pellora)
  install(FILES resources/pellora.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT gui)

  # One PNG per picture in icon.ico, in the hicolor theme folder of its size; made from the
  # .ico at build time so that the icon has a single source.
  find_program(PELLORA_CONVERT NAMES convert)
  find_program(PELLORA_IDENTIFY NAMES identify)
  if(PELLORA_CONVERT AND PELLORA_IDENTIFY)
    set(ico ${PROJECT_SOURCE_DIR}/resources/icon.ico)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ico})
    execute_process(COMMAND ${PELLORA_IDENTIFY} -format "%p %wx%h;" ${ico}
      OUTPUT_VARIABLE frames RESULT_VARIABLE identify_result)
    if(NOT identify_result EQUAL 0)
      message(FATAL_ERROR "identify could not read ${ico}")
    endif()
    set(pngs)
    foreach(frame IN LISTS frames)
      if(frame STREQUAL "")
        continue()
      endif()
      separate_arguments(parts UNIX_COMMAND "${frame}")
      list(GET parts 0 index)
      list(GET parts 1 size)
      set(png ${CMAKE_BINARY_DIR}/icons/hicolor/${size}/apps/pellora.png)
      if(png IN_LIST pngs)
        continue()  # another picture of the same size, e.g. another colour depth
      endif()
      # Without the time chunks and the metadata the PNG is the same in every build.
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${size}/apps
        COMMAND ${PELLORA_CONVERT} "${ico}[${index}]" -strip -define png:exclude-chunks=date,time
                ${png}
        DEPENDS ${ico} VERBATIM)
      list(APPEND pngs ${png})
    endforeach()
    # The sizes the .ico does not hold, for desktops that show large icons, from the same
    # picture drawn as SVG (resources/icon.svg), which is also the theme's scalable icon.
    find_program(PELLORA_RSVG_CONVERT NAMES rsvg-convert)
    if(PELLORA_RSVG_CONVERT)
      set(svg ${PROJECT_SOURCE_DIR}/resources/icon.svg)
      foreach(size 128 256)
        set(png ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/pellora.png)
        if(png IN_LIST pngs)
          continue()
        endif()
        add_custom_command(OUTPUT ${png}
          COMMAND ${CMAKE_COMMAND} -E make_directory
                  ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
          COMMAND ${PELLORA_RSVG_CONVERT} --width=${size} --height=${size} --output=${png} ${svg}
          DEPENDS ${svg} VERBATIM)
        list(APPEND pngs ${png})
      endforeach()
      install(FILES ${svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
              RENAME pellora.svg COMPONENT gui)
    else()
      message(WARNING "rsvg-convert (librsvg2-bin) not found: no 128 and 256 px icons")
    endif()
    add_custom_target(pellora_icons ALL DEPENDS ${pngs})
    install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
            COMPONENT gui)
  else()
    message(WARNING "ImageMagick (convert, identify) not found: the installation has no icon")
  endif()
endif()
