# CMake functions for building onefile applications in a mingw-w64 cross build for 32-bit or
# 64-bit (x86-64) Windows. The project's own build includes this file directly; find_package(onefile) includes
# it from the installed package. Both set, before including it:
#   ONEFILE_INCLUDE_DIR     the directory that holds onefile/run_code.h
#   ONEFILE_PACK_EXECUTABLE the host's onefile-pack (only onefile_add_executable needs it)
#   ONEFILE_STUB            the launcher stub onefile-pack uses (optional: a dependency), the
#                           32-bit or the x86-64 one as the toolchain's architecture is
include_guard(GLOBAL)

# onefile_add_program_dll(<target> <source>...)
#
# A program DLL: a Windows DLL of the toolchain's architecture named <target>.dll (no "lib"
# prefix) that exports run_code under its plain name (on 32-bit Windows --kill-at drops the
# stdcall decoration run_code@12; x86-64 has one calling convention and no decoration), with the
# compiler's runtime linked in statically (a user's Windows has no libgcc or libstdc++ DLLs),
# and onefile/run_code.h on its include path. Set OUTPUT_NAME for another file name.
function(onefile_add_program_dll target)
  if(NOT WIN32 OR NOT (CMAKE_SIZEOF_VOID_P EQUAL 4 OR CMAKE_SIZEOF_VOID_P EQUAL 8))
    message(FATAL_ERROR "onefile_add_program_dll(${target}): program DLLs are Windows DLLs; "
                        "configure with a toolchain file for i686-w64-mingw32 or "
                        "x86_64-w64-mingw32")
  endif()
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "")
  target_include_directories(${target} PRIVATE "${ONEFILE_INCLUDE_DIR}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    target_link_options(${target} PRIVATE -Wl,--kill-at)
  endif()
  target_link_options(${target} PRIVATE -static -static-libgcc
                      $<$<LINK_LANGUAGE:CXX>:-static-libstdc++>)
endfunction()

# onefile_add_executable(<name> MAIN <dll target or file>
#                        [FILES <file or target>...] [DIRECTORY <dir>]
#                        [ICON <file>] [VERSION <version>] [OPTIONS <option>...])
#
# A target <name> that packs the application into ${CMAKE_CURRENT_BINARY_DIR}/<name>.exe:
# the program DLL MAIN, the FILES (each by its file name) and everything below DIRECTORY are
# assembled afresh in <name>.app/ and packed with onefile-pack, again whenever one of them
# changes. ICON and VERSION become onefile-pack's --icon and --version; OPTIONS (and any
# other argument) are passed to onefile-pack as they are, e.g. OPTIONS --level 19.
function(onefile_add_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "MAIN;DIRECTORY;ICON;VERSION" "FILES;OPTIONS")
  if(NOT arg_MAIN)
    message(FATAL_ERROR "onefile_add_executable(${name}): MAIN names no program DLL")
  endif()
  if(NOT ONEFILE_PACK_EXECUTABLE)
    message(FATAL_ERROR "onefile_add_executable(${name}): no onefile-pack found; set "
                        "ONEFILE_PACK_EXECUTABLE to the host's onefile-pack")
  endif()
  set(app_dir "${CMAKE_CURRENT_BINARY_DIR}/${name}.app")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")

  # A target stands for its file (and is built first); a relative file name is relative to
  # the calling directory's sources.
  set(inputs "")
  set(depends "")
  foreach(item IN LISTS arg_FILES arg_MAIN)
    if(TARGET ${item})
      list(APPEND inputs "$<TARGET_FILE:${item}>")
      list(APPEND depends ${item})
    else()
      get_filename_component(item "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND inputs "${item}")
      list(APPEND depends "${item}")
    endif()
  endforeach()
  # The stub is an input too: a new onefile installation repacks.
  if(ONEFILE_STUB AND EXISTS "${ONEFILE_STUB}")
    list(APPEND depends "${ONEFILE_STUB}")
  endif()
  if(TARGET ${arg_MAIN})
    set(main_name "$<TARGET_FILE_NAME:${arg_MAIN}>")
  else()
    get_filename_component(main_name "${arg_MAIN}" NAME)
  endif()

  set(copy_tree "")
  set(tree_files "")
  if(arg_DIRECTORY)
    get_filename_component(tree "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    # A file added to or removed from the directory configures again, so the list stays whole.
    file(GLOB_RECURSE tree_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${tree}/*")
    set(copy_tree COMMAND "${CMAKE_COMMAND}" -E copy_directory "${tree}" "${app_dir}")
  endif()

  set(pack_options "")
  if(arg_ICON)
    get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND pack_options --icon "${icon}")
    list(APPEND tree_files "${icon}")
  endif()
  if(arg_VERSION)
    list(APPEND pack_options --version "${arg_VERSION}")
  endif()
  list(APPEND pack_options ${arg_OPTIONS} ${arg_UNPARSED_ARGUMENTS})

  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${app_dir}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${app_dir}"
    ${copy_tree}
    COMMAND "${CMAKE_COMMAND}" -E copy ${inputs} "${app_dir}/"
    COMMAND "${ONEFILE_PACK_EXECUTABLE}" --main "${main_name}" -o "${output}" ${pack_options}
            "${app_dir}"
    DEPENDS ${depends} ${tree_files} "${ONEFILE_PACK_EXECUTABLE}"
    COMMENT "Packing ${name}.exe"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()
