# cmake -DBUILD_DIR=<build tree> -DPREFIX=<directory> -P install_into.cmake
# Installs the build tree into PREFIX afresh, as `cmake --install BUILD_DIR --prefix
# PREFIX` does for a user, and fails when that fails.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed: ${result}")
endif()
