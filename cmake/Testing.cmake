find_package(GTest REQUIRED)
include(GoogleTest)

# corv_test(NAME SOURCES... LIBS ... [LABELS ...])
# One executable per module keeps the link count (and CI time) low.
function(corv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE CORV_SOURCE_DIR="${CORV_ROOT}")
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CORV_ROOT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# corv_artifacts(TARGET FOLDER): CORV_ARTIFACTS_DIR names the folder where the test TARGET keeps
# what it leaves for people to look at (screenshots): under the build folder, so running the
# tests never changes the checkout.
function(corv_artifacts target folder)
  target_compile_definitions(${target}
                             PRIVATE CORV_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts/${folder}")
endfunction()

# corv_module_test(NAME LIBS...): one test executable of every .cpp in the calling folder.
function(corv_module_test name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    corv_test(${name} SOURCES ${srcs} LIBS ${ARGN})
  endif()
endfunction()

# corv_threaded_module_test(NAME LIBS...): a module test where the runtime's workers and
# libcurl's lanes meet, so the ThreadSanitizer build runs it too. These modules' coroutines also
# need g++ 12's false mismatched-new-delete on coroutine frames switched off.
function(corv_threaded_module_test name)
  corv_module_test(${name} ${ARGN})
  if(TARGET ${name})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${name} PRIVATE -Wno-mismatched-new-delete)
    endif()
    set_tests_properties(${name} PROPERTIES LABELS concurrency)
  endif()
endfunction()
