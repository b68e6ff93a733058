# Warnings shared by every target of the project, tests included.
add_library(lumo_warnings INTERFACE)
target_compile_options(lumo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Woverloaded-virtual
  -Wcast-qual -Wformat=2 -Wimplicit-fallthrough
  # Designated initialisers that leave members at their defaults are intended.
  -Wno-missing-field-initializers)
# GCC's flow analysis misreads the sanitizers' instrumentation (std::optional
# members "may be used uninitialized"); that warning is left to normal builds.
if(LUMO_SANITIZE OR LUMO_TSAN)
  target_compile_options(lumo_warnings INTERFACE -Wno-maybe-uninitialized)
endif()
if(LUMO_WERROR)
  target_compile_options(lumo_warnings INTERFACE -Werror)
endif()

# One static library per source folder. Sources are picked up from the folder
# and its subfolders (except those named in EXCLUDE, which are libraries of
# their own), so adding a class needs no edit here.
function(lumo_add_library target folder)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${folder}/*.cpp ${folder}/*.h ${folder}/*.ui ${folder}/*.qrc)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  foreach(sub ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${folder}/${sub}/")
  endforeach()
  if(NOT sources MATCHES "\\.cpp")
    # A layer that has no sources yet only passes its dependencies on.
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE lumo_warnings)
endfunction()
