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

# Makes <out_var> name one file per file below <tree>, so that a build depends on each of
# them, whatever their names: links in <links>/, numbered, to the files themselves (make and
# ninja look at the file a link names), and <links>.txt, rewritten when a file is added or
# removed. A name with ";" or a bracket could not be carried in a CMake list, nor ";" in a
# makefile's or a depfile's list of dependencies; numbers can. Files added or removed make
# the build configure again.
function(_onefile_depend_on_tree tree links out_var)
  # The glob reads *, ? and [ as wildcards in the directory's own name too ("data[1]" would
  # match "data1"); a bracket expression of one character matches that character alone.
  string(REGEX REPLACE "([[*?])" "[\\1]" pattern "${tree}")
  file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false "${pattern}/*")

  set(listing "${links}.txt")
  if(EXISTS "${listing}")
    file(READ "${listing}" listed)
  endif()
  if(NOT EXISTS "${listing}" OR NOT listed STREQUAL found)
    file(WRITE "${listing}" "${found}")
  endif()

  # The glob joins its paths with ";", which a name may hold as well; but each path starts
  # with "<tree>/", which no name holds. A list read back splits at no ";" while a "[" is
  # open, so brackets travel as control characters, which no name the packer takes holds.
  string(ASCII 1 open)
  string(ASCII 2 close)
  string(REPLACE ";${tree}/" "\n${tree}/" found "${found}")
  string(REPLACE ";" "\\;" found "${found}")
  string(REPLACE "[" "${open}" found "${found}")
  string(REPLACE "]" "${close}" found "${found}")
  string(REPLACE "\n" ";" found "${found}")

  file(REMOVE_RECURSE "${links}")
  file(MAKE_DIRECTORY "${links}")
  set(depends "${listing}")
  set(index 0)
  foreach(file IN LISTS found)
    string(REPLACE "${open}" "[" file "${file}")
    string(REPLACE "${close}" "]" file "${file}")
    if(NOT EXISTS "${file}" AND NOT IS_SYMLINK "${file}")
      message(FATAL_ERROR "DIRECTORY ${tree}: cannot tell its files apart at \"${file}\"")
    endif()
    math(EXPR index "${index} + 1")
    file(CREATE_LINK "${file}" "${links}/${index}" SYMBOLIC)
    list(APPEND depends "${links}/${index}")
  endforeach()
  set(${out_var} "${depends}" PARENT_SCOPE)
endfunction()

# Ends the configuration, naming <path>, when <path> would not arrive whole as one of the
# arguments that pass through CMake lists (FILES, MAIN, ICON): a ";" splits it, and a list
# splits at no ";" while a bracket of the list is open. DIRECTORY takes such names.
function(_onefile_refuse_unlistable name path)
  string(REGEX REPLACE "[^[]" "" opening "${path}")
  string(REGEX REPLACE "[^]]" "" closing "${path}")
  string(LENGTH "${opening}" opening)
  string(LENGTH "${closing}" closing)
  if(path MATCHES ";" OR NOT opening EQUAL closing)
    message(FATAL_ERROR "onefile_add_executable(${name}): \"${path}\": a \";\" or an unpaired "
                        "bracket in a name of FILES, MAIN or ICON cannot be passed on; put the "
                        "file below DIRECTORY, which takes any name")
  endif()
endfunction()

# onefile_add_executable(<name> MAIN <dll target or file>
#                        [FILES <file or target>...] [DIRECTORY <dir>] [CONSOLE]
#                        [ICON <file>] [VERSION <version>] [PRODUCT <text>]
#                        [DESCRIPTION <text>] [COMPANY <text>] [COPYRIGHT <text>]
#                        [VERSION_STRINGS <key>=<value>...] [MANIFEST <file>]
#                        [EXECUTION_LEVEL <level>] [OPTIONS <option>...])
#
# A target <name> that packs the application into ${CMAKE_CURRENT_BINARY_DIR}/<name>.exe:
# the program DLL MAIN, the FILES (each by its file name) and everything below DIRECTORY are
# assembled afresh in <name>.app/ and packed with onefile-pack, again whenever one of them
# changes or a file is added to or removed from DIRECTORY. The names below DIRECTORY, and
# DIRECTORY's own, may hold any character a file name can (";", brackets, and "*" and "?" in
# DIRECTORY's own name); onefile-pack refuses those Windows cannot hold. A name in FILES,
# MAIN, ICON or MANIFEST with a ";" or an unpaired bracket is refused. DIRECTORY's contents
# go to the application's root, as FILES do. The identity keywords are onefile-pack's
# options of the same names: CONSOLE is --console, ICON --icon, VERSION --file-version,
# PRODUCT --product, DESCRIPTION --description, COMPANY --company, COPYRIGHT --copyright,
# each of VERSION_STRINGS a --version-string, MANIFEST --manifest and EXECUTION_LEVEL
# --execution-level; ICON and MANIFEST are inputs that repack when they change. OPTIONS (and
# any other argument) are passed to onefile-pack as they are, e.g. OPTIONS --level 19.
function(onefile_add_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONSOLE"
    "MAIN;DIRECTORY;ICON;VERSION;PRODUCT;DESCRIPTION;COMPANY;COPYRIGHT;MANIFEST;EXECUTION_LEVEL"
    "FILES;OPTIONS;VERSION_STRINGS")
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
    if(TARGET "${item}")
      list(APPEND inputs "$<TARGET_FILE:${item}>")
      list(APPEND depends ${item})
    else()
      get_filename_component(item "${item}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      _onefile_refuse_unlistable(${name} "${item}")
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

  # The tree is copied by one command of its own, its path a plain argument, never a list
  # element: its name may hold a ";" or an unpaired bracket. Without DIRECTORY the empty
  # directory of links stands in for it.
  set(links "${CMAKE_CURRENT_BINARY_DIR}/${name}.inputs")
  if(arg_DIRECTORY)
    get_filename_component(tree "${arg_DIRECTORY}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    _onefile_depend_on_tree("${tree}" "${links}" tree_files)
  else()
    file(REMOVE_RECURSE "${links}")
    file(MAKE_DIRECTORY "${links}")
    set(tree "${links}")
    set(tree_files "")
  endif()
  # COMMAND_EXPAND_LISTS splits each argument at ";" once more.
  string(REPLACE ";" "\\;" tree_argument "${tree}")

  set(pack_options "")
  if(arg_ICON)
    get_filename_component(icon "${arg_ICON}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    _onefile_refuse_unlistable(${name} "${icon}")
    list(APPEND pack_options --icon "${icon}")
    list(APPEND tree_files "${icon}")
  endif()
  if(arg_MANIFEST)
    get_filename_component(manifest "${arg_MANIFEST}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    _onefile_refuse_unlistable(${name} "${manifest}")
    list(APPEND pack_options --manifest "${manifest}")
    list(APPEND tree_files "${manifest}")
  endif()
  if(arg_CONSOLE)
    list(APPEND pack_options --console)
  endif()
  foreach(keyword_option IN ITEMS VERSION:--file-version PRODUCT:--product
                                  DESCRIPTION:--description COMPANY:--company
                                  COPYRIGHT:--copyright EXECUTION_LEVEL:--execution-level)
    string(REPLACE ":" ";" keyword_option "${keyword_option}")
    list(GET keyword_option 0 keyword)
    list(GET keyword_option 1 option)
    if(DEFINED arg_${keyword})
      list(APPEND pack_options ${option} "${arg_${keyword}}")
    endif()
  endforeach()
  foreach(pair IN LISTS arg_VERSION_STRINGS)
    list(APPEND pack_options --version-string "${pair}")
  endforeach()
  list(APPEND pack_options ${arg_OPTIONS} ${arg_UNPARSED_ARGUMENTS})

  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${app_dir}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${app_dir}"
    COMMAND "${CMAKE_COMMAND}" -E copy_directory "${tree_argument}" "${app_dir}"
    COMMAND "${CMAKE_COMMAND}" -E copy ${inputs} "${app_dir}/"
    COMMAND "${ONEFILE_PACK_EXECUTABLE}" --main "${main_name}" -o "${output}" ${pack_options}
            "${app_dir}"
    DEPENDS ${depends} ${tree_files} "${ONEFILE_PACK_EXECUTABLE}"
    COMMENT "Packing ${name}.exe"
    VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name} ALL DEPENDS "${output}")
endfunction()
