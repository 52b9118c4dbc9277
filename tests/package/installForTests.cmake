# cmake -DBUILD_DIR=<build tree> -DPREFIX=<prefix> -P installForTests.cmake
# Installs the build into an emptied prefix, so that nothing of an earlier install
# stands in for what is missing now.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed: ${result}")
endif()
