# Shared build helpers. Every module is one static library made of all .cpp files under its folder,
# so adding a file needs no change to any CMakeLists.txt.

function(wf_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false positives for std::string and std::optional at -O2/-O3 (GCC bugs 105329,
    # 105651, 107138); they say nothing about our code.
    target_compile_options(${target} PRIVATE -Wshadow=local -Wno-restrict -Wno-stringop-overflow
      -Wno-maybe-uninitialized -Wno-array-bounds)
  endif()
  if(WF_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# wf_module(<name> <folder> DEPS <targets...>) -> library wf_<name>
function(wf_module name dir)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  # Nested modules (src/jobs/config inside src/jobs) never overlap in this layout, but src/app/web
  # holds no C++ and src/main.cpp belongs to the executable.
  list(FILTER srcs EXCLUDE REGEX "/src/main\\.cpp$")
  if(srcs)
    add_library(wf_${name} STATIC ${srcs})
  else()
    add_library(wf_${name} INTERFACE)
  endif()
  get_target_property(kind wf_${name} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(wf_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(wf_${name} INTERFACE ${M_DEPS})
  else()
    target_include_directories(wf_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(wf_${name} PUBLIC ${M_DEPS})
    wf_warnings(wf_${name})
  endif()
endfunction()
