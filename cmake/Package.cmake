# The Debian package, built by `cpack -G DEB` from a build folder (scripts/test's package layer
# uses build-package/, a Release build without the tests). Its contents are what
# cmake/Install.cmake installs under /usr.
if(WIN32)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pellora)
set(CPACK_PACKAGE_VENDOR "Pellora developers")
set(CPACK_PACKAGE_CONTACT "Pellora developers <pellora@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download scanned documents from HP printers")
set(CPACK_PACKAGE_DESCRIPTION "Pellora fetches the documents scanned into a scan box of an HP\n\
multifunction printer into a folder, over HTTPS from the printer's scan-box\n\
web service: on demand, periodically, at start-up, and as soon as the printer\n\
announces a finished scan. It finds printers on the network, registers scan\n\
boxes and keeps the box PIN in the desktop's credential store.\n\
.\n\
The package holds the window program pellora and, where built, the\n\
command-line front end pellora-cli.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps (dpkg-dev) derives the Depends line from the libraries the programs link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A Secret Service provider (org.freedesktop.secrets) keeps the PIN; without one the PIN can be
# kept encrypted in the configuration file (config.pin_storage_method = config). xdg-open
# opens the download folder.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | keepassxc, xdg-utils")
# pellora_<version>_<arch>.deb, as Debian names its packages.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
