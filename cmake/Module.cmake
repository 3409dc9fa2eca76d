# Each module's headers are included as "<module>/<name>.h". src/ itself is on no include path,
# as it would let any module include any other's headers unseen by the build: a module's folder
# is reached through a folder of the build tree that holds only a link to it, and only targets
# that link the module (or a module whose headers include it) get that folder. So including a
# module's header takes a target_link_libraries line: PUBLIC when the module's own headers
# include it, PRIVATE when only its sources do.

# corv_module_headers(TARGET MODULE...): TARGET offers the headers of src/MODULE, for each MODULE.
function(corv_module_headers target)
  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  endif()
  foreach(module IN LISTS ARGN)
    set(dir ${CMAKE_BINARY_DIR}/module_include/${module})
    set(link_target "")
    if(IS_SYMLINK ${dir}/${module})
      file(READ_SYMLINK ${dir}/${module} link_target)
    endif()
    if(NOT link_target STREQUAL "${CORV_ROOT}/src/${module}")
      file(MAKE_DIRECTORY ${dir})
      file(REMOVE ${dir}/${module})
      file(CREATE_LINK ${CORV_ROOT}/src/${module} ${dir}/${module} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${dir})
  endforeach()
endfunction()

# corv_module(NAME [PUBLIC deps...] [PRIVATE deps...]): a static library of every .cpp in the
# calling folder, offering that folder's headers.
function(corv_module name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  corv_module_headers(${name} ${module})
  target_link_libraries(${name} ${ARGN})
endfunction()
