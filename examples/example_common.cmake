# What every example needs, built either on its own against the installed package (its
# sources as /usr/share/doc/onefile/examples/<name>/ hold them) or as part of onefile's own
# Windows build, which defines the functions itself and assembles the app directories for its
# tests. On its own, an example also packs its executable: build/<name>.exe.
if(NOT COMMAND onefile_add_program_dll)
  find_package(onefile REQUIRED)
endif()
set(ONEFILE_EXAMPLE_PACKS "${onefile_FOUND}")
if(NOT TARGET onefile_warnings)
  add_library(onefile_warnings INTERFACE)
  target_compile_options(onefile_warnings INTERFACE -Wall -Wextra -Wshadow)
endif()

# An example's icon file, made by make_icon.py at build time (not packed: it goes to
# onefile-pack --icon): onefile_example_icon(<target> <file> <colour> <colour>).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ONEFILE_EXAMPLE_ICON_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/make_icon.py")
function(onefile_example_icon target file big small)
  add_custom_command(OUTPUT ${file}
    COMMAND Python3::Interpreter ${ONEFILE_EXAMPLE_ICON_SCRIPT} ${file} ${big} ${small}
    DEPENDS ${ONEFILE_EXAMPLE_ICON_SCRIPT} VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${file})
endfunction()
