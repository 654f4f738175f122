# The Debian package: `cpack -G DEB` in a release build directory makes
# tidyfat_VERSION_ARCH.deb of what `cmake --install` installs, under /usr.
# The maintainer is TIDYFAT_PACKAGE_MAINTAINER (cmake/install_rules.cmake).

set(CPACK_PACKAGE_NAME tidyfat)
set(CPACK_PACKAGE_VENDOR "the tidyfat developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TIDYFAT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "defragmenter for FAT12, FAT16 and FAT32 volumes")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIDYFAT_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS dosfstools)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The synopsis is the summary above; CPack indents this extended description and
# writes its blank lines as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tidyfat rearranges the clusters of the files and directories on a FAT volume,
a disk image file or a block device, so that each lies in one piece. Every
single move leaves the file system consistent, and a volume that fsck.fat would
find damaged is refused before anything is written. Six methods pack the volume
in different orders or only make fragmented files whole; a report tells how
fragmented a volume is, as text, as JSON or as a picture of the drive map.

The package also holds Docbind, which binds text files into one help file.")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build/" "/\\\\.cache/")

include(CPack)
