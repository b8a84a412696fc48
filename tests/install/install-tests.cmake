# The installed package, tested from the outside (tests/install/install-test.sh):
# an install into a fresh prefix, then its layout, its headers, a door built
# with CMake and one built with pkg-config (each played on the installed
# zv-host), and the sample game played with the installed programs.
# Included by tests/CMakeLists.txt; not in sanitizer builds, where the
# installed library needs the sanitizer's run-time in every door.
set(zv_install_script ${CMAKE_CURRENT_LIST_DIR}/install-test.sh)
set(zv_install_state ${CMAKE_CURRENT_BINARY_DIR}/install-test)
set(zv_install_door ${CMAKE_CURRENT_LIST_DIR}/door)

set(zv_header_compilers ${CMAKE_CXX_COMPILER})
foreach(other g++ clang++)
  find_program(zv_${other}_path NAMES ${other})
  if(zv_${other}_path)
    list(APPEND zv_header_compilers ${zv_${other}_path})
  endif()
endforeach()
list(REMOVE_DUPLICATES zv_header_compilers)

add_test(NAME install.setup COMMAND ${zv_install_script} setup ${zv_install_state} ${CMAKE_BINARY_DIR})
add_test(NAME install.layout COMMAND ${zv_install_script} layout ${zv_install_state} ${PROJECT_VERSION})
add_test(NAME install.headers COMMAND ${zv_install_script} headers ${zv_install_state} ${zv_header_compilers})
add_test(NAME install.cmake_door COMMAND ${zv_install_script} cmake ${zv_install_state} ${zv_install_door} ${CMAKE_CXX_COMPILER})
add_test(NAME install.pkgconfig_door COMMAND ${zv_install_script} pkgconfig ${zv_install_state} ${zv_install_door} ${CMAKE_CXX_COMPILER})
add_test(NAME install.game COMMAND ${zv_install_script} game ${zv_install_state})
add_test(NAME install.cleanup COMMAND ${zv_install_script} cleanup ${zv_install_state})

set_tests_properties(install.setup PROPERTIES FIXTURES_SETUP zv_install LABELS noipc TIMEOUT 120)
set_tests_properties(install.cleanup PROPERTIES FIXTURES_CLEANUP zv_install LABELS noipc TIMEOUT 60)
set_tests_properties(install.layout install.headers PROPERTIES FIXTURES_REQUIRED zv_install LABELS noipc TIMEOUT 300)
# The sessions touch System V IPC, each in a namespace of its own.
set_tests_properties(install.cmake_door install.pkgconfig_door install.game PROPERTIES
  FIXTURES_REQUIRED zv_install LABELS ipc TIMEOUT 300)
