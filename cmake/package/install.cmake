# What `cmake --install` puts into a prefix and the Debian package holds:
#   bin/onefile-pack
#   share/onefile/onefile-launcher.exe            where onefile-pack looks for its stubs:
#   share/onefile/onefile-launcher-x64.exe        the 32-bit one and the x86-64 one
#   share/onefile/include/onefile/run_code.h      a Windows header, kept off the host's paths
#   share/cmake/onefile/                          find_package(onefile), and a toolchain
#                                                 file for each architecture
#   share/man/man1/onefile-pack.1.gz
#   share/doc/onefile/                            the examples' sources, copyright, changelog
# The stubs come from the Windows builds: ONEFILE_STUB and ONEFILE_STUB_X64, which the
# presets set.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ONEFILE_STUB "" CACHE FILEPATH
    "The launcher stub (onefile-launcher.exe of the win32 build) to install beside onefile-pack")
set(ONEFILE_STUB_X64 "" CACHE FILEPATH
    "The x86-64 launcher stub (onefile-launcher-x64.exe of the win64 build) to install beside onefile-pack")
# The package preset requires both stubs, so that a package without them fails here, with
# the way to build them, and not at CPack's end.
option(ONEFILE_REQUIRE_STUBS "Fail at configure time when a launcher stub is missing" OFF)
if(ONEFILE_REQUIRE_STUBS)
  set(stub_variables ONEFILE_STUB ONEFILE_STUB_X64)
  set(stub_workflows win32 win64)
  foreach(stub_variable workflow IN ZIP_LISTS stub_variables stub_workflows)
    if(NOT EXISTS "${${stub_variable}}")
      message(FATAL_ERROR "${stub_variable}: no launcher stub at \"${${stub_variable}}\"; build "
                          "it first with `cmake --workflow --preset ${workflow}`, or make the "
                          "whole package with scripts/package")
    endif()
  endforeach()
endif()
set(ONEFILE_STUB_DESTINATION ${CMAKE_INSTALL_DATADIR}/onefile)
set(ONEFILE_INCLUDE_DESTINATION ${CMAKE_INSTALL_DATADIR}/onefile/include)
set(ONEFILE_CMAKE_DESTINATION ${CMAKE_INSTALL_DATADIR}/cmake/onefile)
set(ONEFILE_MAINTAINER "Vorlex onefile developers <onefile@vorlex.example>")

install(TARGETS onefile-pack RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(ONEFILE_STUB)
  install(FILES ${ONEFILE_STUB} DESTINATION ${ONEFILE_STUB_DESTINATION}
          RENAME onefile-launcher.exe)
else()
  message(STATUS "ONEFILE_STUB is not set: the install tree gets no launcher stub")
endif()
if(ONEFILE_STUB_X64)
  install(FILES ${ONEFILE_STUB_X64} DESTINATION ${ONEFILE_STUB_DESTINATION}
          RENAME onefile-launcher-x64.exe)
else()
  message(STATUS "ONEFILE_STUB_X64 is not set: the install tree gets no x86-64 launcher stub")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/onefile/run_code.h
        DESTINATION ${ONEFILE_INCLUDE_DESTINATION}/onefile)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/onefile-config.cmake.in ${PROJECT_BINARY_DIR}/onefile-config.cmake
  INSTALL_DESTINATION ${ONEFILE_CMAKE_DESTINATION}
  PATH_VARS ONEFILE_INCLUDE_DESTINATION ONEFILE_STUB_DESTINATION CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/onefile-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES ${PROJECT_BINARY_DIR}/onefile-config.cmake
              ${PROJECT_BINARY_DIR}/onefile-config-version.cmake
              ${CMAKE_CURRENT_LIST_DIR}/onefile-functions.cmake
              ${PROJECT_SOURCE_DIR}/cmake/mingw-i686.cmake
              ${PROJECT_SOURCE_DIR}/cmake/mingw-x86_64.cmake
        DESTINATION ${ONEFILE_CMAKE_DESTINATION})

# The man page, made from the tool's own --help and --version, compressed as Debian keeps
# man pages.
find_program(HELP2MAN help2man REQUIRED)
find_program(GZIP gzip REQUIRED)
set(man_page ${PROJECT_BINARY_DIR}/onefile-pack.1)
add_custom_command(
  OUTPUT ${man_page}.gz
  COMMAND ${HELP2MAN} --no-info --section 1 --output ${man_page}
          --name "pack an application directory into one Windows executable"
          --include ${CMAKE_CURRENT_LIST_DIR}/onefile-pack.h2m
          $<TARGET_FILE:onefile-pack>
  COMMAND ${GZIP} -9nf ${man_page}
  DEPENDS onefile-pack ${CMAKE_CURRENT_LIST_DIR}/onefile-pack.h2m
  COMMENT "Writing the man page onefile-pack(1)"
  VERBATIM)
add_custom_target(onefile-man-page ALL DEPENDS ${man_page}.gz)
install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The documentation directory: the examples' sources, the copyright file (with the licence of
# zstd, whose decoder the stub holds) and the changelog a Debian package carries.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
if(NOT EXISTS ${PROJECT_SOURCE_DIR}/third_party/zstd/LICENSE)
  message(FATAL_ERROR "third_party/zstd/LICENSE is missing (the copyright file quotes it): run "
                      "scripts/setup, or make the whole package with scripts/package")
endif()
file(READ ${PROJECT_SOURCE_DIR}/third_party/zstd/LICENSE ONEFILE_ZSTD_LICENSE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
  COMMAND ${GZIP} -9nkf ${PROJECT_BINARY_DIR}/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/changelog
  VERBATIM)
add_custom_target(onefile-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/copyright ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A staged install (DESTDIR, which CPack sets for the package) gets Debian's 0755 for every
# directory on the way to an installed file. install() sets the modes of files, programs and
# the directories install(DIRECTORY) copies, but makes the others with mkdir, whose mode the
# builder's umask trims (drwxrwxr-x under 002, drwx------ under 077), and CMake's
# default-permissions setting goes through that same mkdir. An install into a prefix without
# DESTDIR leaves the prefix's directories as they are: they may be shared and carry modes of
# their own (/usr/local's setgid group staff).
install(CODE [[
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    set(staged_directories "")
    foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      get_filename_component(directory "${file}" DIRECTORY)
      while(NOT directory STREQUAL "/" AND NOT directory STREQUAL "")
        list(APPEND staged_directories "$ENV{DESTDIR}${directory}")
        get_filename_component(directory "${directory}" DIRECTORY)
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES staged_directories)
    file(CHMOD ${staged_directories} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
         GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
]])

# The Debian package: `cmake --build build/package --target package` makes
# onefile_<version>_amd64.deb of the install tree, its dependencies computed from the tool's
# shared libraries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME onefile)
set(CPACK_PACKAGE_VENDOR Vorlex)
set(CPACK_PACKAGE_CONTACT "${ONEFILE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "packs an application directory into one self-extracting Windows executable")
set(CPACK_PACKAGE_DESCRIPTION "onefile-pack turns an application directory (a program DLL, the DLLs it links
to, scripts and data) into one Windows executable: a 32-bit one for an x86
program DLL, a 64-bit one for an x86-64 program DLL. Each start unpacks the
files into a fresh temporary directory, runs the program DLL's run_code there
and removes the directory when the program has ended.

The package holds onefile-pack, the two launcher stubs it packs into, the
header onefile/run_code.h and a CMake package, find_package(onefile), with
toolchain files for mingw-w64 cross builds for both architectures.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Program DLLs are built with mingw-w64 (the C compilers; C++ ones come with the g++
# packages) and usually with CMake; packed executables are tried with Wine.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gcc-mingw-w64-i686, gcc-mingw-w64-x86-64")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wine, cmake")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
include(CPack)
