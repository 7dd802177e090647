# The Debian packages pellora-cli and pellora, built by one `cpack -G DEB` from a build folder
# (scripts/test's package layer packs build/). Their contents are what cmake/Install.cmake
# installs under /usr, by component.
if(WIN32)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellora)
set(CPACK_PACKAGE_VENDOR "Pellora developers")
set(CPACK_PACKAGE_CONTACT "Pellora developers <pellora@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# One package per install component of cmake/Install.cmake, from one cpack run: pellora-cli
# (the command line and the service, no wx or GTK) and pellora (the window), which depends on
# pellora-cli of the same version. Both come from the one source package pellora.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(TARGET pellora)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
set(CPACK_COMPONENTS_IGNORE_GROUPS ON)
set(CPACK_DEBIAN_PACKAGE_SOURCE pellora)
set(CPACK_DEBIAN_CLI_PACKAGE_NAME pellora-cli)
set(CPACK_DEBIAN_GUI_PACKAGE_NAME pellora)
# "pellora-cli (= VERSION)" in the window's Depends, before what dpkg-shlibdeps adds.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_GUI_DEPENDS cli)

# Each description's first line is its package's summary (CPACK_PACKAGE_DESCRIPTION_SUMMARY
# stays unset: CPack would put the same line before both).
set(CPACK_DEBIAN_CLI_DESCRIPTION "download scanned documents from HP printers, command line\n\
Pellora fetches the documents scanned into a scan box of an HP\n\
multifunction printer into a folder, over HTTPS from the printer's scan-box\n\
web service: on demand, periodically, and as soon as the printer announces a\n\
finished scan.\n\
.\n\
This package holds the command-line program pellora-cli, which needs no\n\
display: it finds printers, registers scan boxes, keeps the box PIN in the\n\
Secret Service or encrypted in its configuration file, checks a box once or\n\
watches it as a systemd user service (the unit pellora-watch.service, not\n\
enabled), hands documents on after the download and keeps a download\n\
history. With its manual page, bash completion and the user guide.")
set(CPACK_DEBIAN_GUI_DESCRIPTION "download scanned documents from HP printers, window\n\
Pellora fetches the documents scanned into a scan box of an HP\n\
multifunction printer into a folder, over HTTPS from the printer's scan-box\n\
web service: on demand, periodically, at start-up, and as soon as the printer\n\
announces a finished scan.\n\
.\n\
This package holds the window program pellora, with a tray icon, its desktop\n\
entry, icons and manual page. It shares the configuration, credential store\n\
and download history of pellora-cli, which it depends on.")

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) derives each package's Depends line from the libraries its program
# links: pellora-cli's names no wx or GTK library.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A Secret Service provider (org.freedesktop.secrets) keeps the PIN; without one the PIN can be
# kept encrypted in the configuration file (config.pin_storage_method = config). xdg-open
# opens the download folder from the window.
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc")
set(CPACK_DEBIAN_GUI_PACKAGE_RECOMMENDS "xdg-utils")
# pellora-cli_<version>_<arch>.deb and pellora_<version>_<arch>.deb, as Debian names them.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
