include(GoogleTest)

# Adds every module folder under DIR (one with a CMakeLists.txt), in name order. A child
# folder without a CMakeLists.txt groups modules by stage (vision/calibration/tape); modules
# are looked for one and two such group levels down. DIR itself with a CMakeLists.txt is
# the one module.
function(cart_add_subdirectories dir)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
    add_subdirectory(${dir} ${CART_EXCLUDE_FROM_ALL})
    return()
  endif()
  _cart_add_modules(${dir} 2)
endfunction()

function(_cart_add_modules dir groups_left)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child})
    if(EXISTS ${path}/CMakeLists.txt)
      add_subdirectory(${dir}/${child} ${CART_EXCLUDE_FROM_ALL})
    elseif(IS_DIRECTORY ${path} AND groups_left GREATER 0)
      math(EXPR next "${groups_left} - 1")
      _cart_add_modules(${dir}/${child} ${next})
    endif()
  endforeach()
endfunction()

# cart_test(NAME name SOURCES a.cpp ... LIBS lib ... [TIMEOUT seconds] [LABELS l ...])
# A GoogleTest program registered with CTest, one CTest entry per test case.
function(cart_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} testkit GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests find the programs they start (workers, simulators) through these.
  target_compile_definitions(${T_NAME} PRIVATE
    CART_SOURCE_DIR="${PROJECT_SOURCE_DIR}" CART_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# cart_benchmark(NAME name SOURCES a.cpp ... LIBS lib ...)
function(cart_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark_main Threads::Threads)
  # Benchmarks find the programs they start (simulators) through this.
  target_compile_definitions(${B_NAME} PRIVATE CART_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
