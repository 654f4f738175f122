# What `cmake --install` puts where a user expects it, in the directories GNUInstallDirs
# names under the prefix (/usr/local by default, /usr in the Debian package):
#   bin/                                   tidyfat, Docbind
#   share/man/man1/                        tidyfat.1.gz, Docbind.1.gz
#   share/bash-completion/completions/     tidyfat
#   share/doc/tidyfat/                     README.md, CHANGELOG.md, copyright, changelog.gz
# and, only when the component "development" is asked for (`cmake --install BUILD
# --component development`; the Debian package leaves it out), what a host program
# builds against:
#   include/tidyfat/                       engine.h and the headers under engine/
#   lib/                                   libtidyfat_engine.a
#   lib/cmake/tidyfat/                     tidyfatConfig.cmake and its version and
#                                          targets: find_package(tidyfat) gives
#                                          the target tidyfat::engine

include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/release_date.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/manual_pages.cmake)

# Directories made by the install are 0755 whatever the umask, as a package needs them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(TARGET tidyfat)
  install(TARGETS tidyfat RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  tidyfat_install_manual_page(tidyfat.1)
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/tidyfat-completion.bash"
          DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME tidyfat)
endif()
# The engine for other hosts: its public header and the library, and the
# package configuration that names them as the target tidyfat::engine.
install(TARGETS tidyfat_engine EXPORT tidyfatTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development EXCLUDE_FROM_ALL)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/include/tidyfat"
        DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development EXCLUDE_FROM_ALL)
install(EXPORT tidyfatTargets NAMESPACE tidyfat:: FILE tidyfatTargets.cmake
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tidyfat" COMPONENT development EXCLUDE_FROM_ALL)
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/tidyfatConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/tidyfatConfig.cmake"
              "${PROJECT_BINARY_DIR}/tidyfatConfigVersion.cmake"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/tidyfat" COMPONENT development EXCLUDE_FROM_ALL)

if(TARGET Docbind)
  install(TARGETS Docbind RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
  tidyfat_install_manual_page(Docbind.1)
endif()

# The licence in the machine-readable form Debian reads, made from LICENSE: its
# permission text, each line indented and blank lines as " .".
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/LICENSE")
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" license_lines)
string(CONCAT copyright_text
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: tidyfat\n"
       "\n"
       "Files: *\n")
set(license_body "")
set(in_body FALSE)
foreach(line IN LISTS license_lines)
  if(line MATCHES "^Copyright \\(c\\) (.*)$")
    string(APPEND copyright_text "Copyright: ${CMAKE_MATCH_1}\nLicense: Expat\n")
    set(in_body TRUE)
  elseif(in_body)
    if(line STREQUAL "")
      string(APPEND license_body " .\n")
    else()
      string(APPEND license_body " ${line}\n")
    endif()
  endif()
endforeach()
if(NOT in_body)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR HOLDER\"")
endif()
string(REGEX REPLACE "^ \\.\n" "" license_body "${license_body}")  # the blank line after it
string(APPEND copyright_text "${license_body}")
file(WRITE "${PROJECT_BINARY_DIR}/doc/copyright" "${copyright_text}")

# The Debian changelog of this release, which points at CHANGELOG.md for the changes.
set(TIDYFAT_PACKAGE_MAINTAINER "tidyfat developers <tidyfat@example.org>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")
file(WRITE "${PROJECT_BINARY_DIR}/doc/changelog"
     "tidyfat (${PROJECT_VERSION}) unstable; urgency=medium\n"
     "\n"
     "  * Release ${PROJECT_VERSION}; CHANGELOG.md beside this file lists the changes.\n"
     "\n"
     " -- ${TIDYFAT_PACKAGE_MAINTAINER}  ${TIDYFAT_RELEASE_DATE_RFC2822}\n")
set(debian_changelog "${PROJECT_BINARY_DIR}/doc/changelog")
if(TIDYFAT_GZIP)
  execute_process(COMMAND "${TIDYFAT_GZIP}" -9nc "${debian_changelog}"
                  OUTPUT_FILE "${debian_changelog}.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${debian_changelog} failed: ${status}")
  endif()
  set(debian_changelog "${debian_changelog}.gz")
endif()

install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
              "${PROJECT_BINARY_DIR}/doc/copyright" "${debian_changelog}"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
