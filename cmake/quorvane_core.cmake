# What the build and the fuzz build (fuzz/CMakeLists.txt) share: the language settings, the
# simulator's dependencies, and its code as a static library.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(Boost 1.74 REQUIRED)
find_package(Threads REQUIRED)
find_path(FCCP_INCLUDE_DIR csv.h PATH_SUFFIXES libfccp REQUIRED)
find_path(PICOJSON_INCLUDE_DIR picojson.h REQUIRED)

get_filename_component(QUORVANE_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

# The library `target` of the simulator's code: everything under scr/ except the program entry.
function(quorvane_core_library target)
  file(GLOB sources CONFIGURE_DEPENDS ${QUORVANE_ROOT}/scr/*.cpp)
  list(REMOVE_ITEM sources ${QUORVANE_ROOT}/scr/main.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${QUORVANE_ROOT}/scr)
  # The CSV and JSON libraries are header-only system packages: their own warnings are not ours.
  target_include_directories(${target} SYSTEM PUBLIC ${FCCP_INCLUDE_DIR} ${PICOJSON_INCLUDE_DIR})
  target_link_libraries(${target} PUBLIC Eigen3::Eigen Boost::boost Threads::Threads)
endfunction()
